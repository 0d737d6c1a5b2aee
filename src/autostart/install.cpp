#include "autostart/install.h"

#include <chrono>
#include <vector>

#include "autostart/launcher.h"
#include "autostart/linux_autostart.h"
#include "autostart/locations.h"
#include "autostart/run_key.h"
#include "autostart/scheduled_task.h"
#include "autostart/status.h"
#include "autostart/task_definition.h"
#include "joblog/joblog.h"
#include "lifecycle/apps_entry.h"
#include "lifecycle/upgrade.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/system_family.h"
#include "platform/timed_connect.h"
#include "session/health_probe.h"
#include "session/session_port.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr auto ANSWER_CHECK_LIMIT = std::chrono::milliseconds(300);

constexpr std::string_view SUCCESS_TEXT =
    "Print agent installed successfully.\n\nIt is now running in the background and will start "
    "automatically at every logon (no console window).\n\nStatus page:  "
    "http://127.0.0.1:17777/\nHealth check: http://127.0.0.1:17777/health\n\nRun  "
    "tavrel-print-agent.exe --status  any time to check it.";

constexpr std::string_view FAILURE_TEXT =
    "The print agent could not finish setting up auto-start.\n\nOpen Command Prompt in the "
    "agent folder and run:\ntavrel-print-agent.exe --status\nfor the exact error and next step.";

// Names what cannot be written safely, without repeating the value (it may be the token).
std::optional<std::string> unsafe_text_reason(const std::string& executable,
                                              const std::vector<std::string>& arguments) {
    const bool windows = platform::system_family() == platform::SystemFamily::windows;
    std::vector<std::string> texts{executable};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    const auto what = [&texts](std::size_t index) {
        if (index == 0)
            return std::string("the executable path");
        if (index >= 2 && texts[index - 1].starts_with("--"))
            return "the value of " + texts[index - 1];
        return std::string("an argument");
    };
    if (const auto unsafe = first_unsafe_text(texts)) {
        return what(*unsafe) +
               " holds a line break or another control character, which cannot be written "
               "safely into " +
               (windows ? "the Scheduled Task or the launcher script"
                        : "the systemd service or the autostart entry");
    }
    // systemd and the autostart entry take a "%" as written, once doubled.
    if (!windows)
        return std::nullopt;
    if (const auto percent = first_text_with_percent(texts)) {
        return what(*percent) +
               " holds a \"%\", which Windows would expand like %NAME% in the Scheduled Task or "
               "the launcher script, so the agent would not get it as written";
    }
    return std::nullopt;
}

int install_launcher(const std::string& executable, const std::vector<std::string>& arguments) {
    // A script that no script host runs would start nothing at logon.
    if (!platform::script_host_available()) {
        log_line(
            "Windows Script Host (VBScript) is not available here — using the Run key "
            "instead of a Startup-folder script.");
    }
    const auto written = platform::script_host_available() ? write_launcher(executable, arguments)
                                                           : write_run_entry(executable, arguments);
    if (!written) {
        log_line("could not install auto-start: " + written.error());
        return 1;
    }
    log_line("auto-start installed (no admin rights needed): " + *written);
    log_line("the agent will now start at every logon");
    log_line("");
    log_line("A Scheduled Task is more robust (auto-restart, unlimited runtime). If you");
    log_line("have administrator rights, run the same --install from an elevated prompt.");
    return 0;
}

std::vector<std::string_view> path_components(std::string_view path) {
    std::vector<std::string_view> components;
    while (!path.empty()) {
        const auto separator = path.find_first_of("\\/");
        const auto component = path.substr(0, separator);
        if (!component.empty()) {
            components.push_back(component);
        }
        path =
            separator == std::string_view::npos ? std::string_view{} : path.substr(separator + 1);
    }
    return components;
}

// The same file double-clicked again must change nothing, even though the copy is in use.
bool same_contents(const std::string& a, const std::string& b) {
    const auto left = platform::read_whole_file(a);
    const auto right = left ? platform::read_whole_file(b) : std::nullopt;
    return left && right && *left == *right;
}

bool is_drive(std::string_view component) {
    return component.size() == 2 && component[1] == ':';
}

}  // namespace

bool same_path(std::string_view a, std::string_view b) {
    // A rooted path and a relative one never name the same place by their text.
    const auto rooted = [](std::string_view p) {
        return !p.empty() && (p[0] == '\\' || p[0] == '/');
    };
    if (rooted(a) != rooted(b)) {
        return false;
    }
    const auto left = path_components(a);
    const auto right = path_components(b);
    if (left.size() != right.size()) {
        return false;
    }
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (i == 0 && is_drive(left[i]) && is_drive(right[i])) {
            if (ascii_lower(left[i]) != ascii_lower(right[i])) {
                return false;
            }
        } else if (left[i] != right[i]) {
            return false;
        }
    }
    return true;
}

namespace {

int install_autostart_for(const AgentOptions& options, const std::string& exe) {
    const std::vector<std::string> arguments = autostart_arguments(options);
    log_line(std::string("installing auto-start for \"") + TASK_NAME + "\"");
    log_line("exe: " + exe);
    log_line("log: " + options.log_file.value_or(default_log_file()));
    if (const auto reason = unsafe_text_reason(exe, arguments)) {
        log_line("could not install auto-start: " + *reason + ".");
        return 1;
    }
    if (platform::system_family() != platform::SystemFamily::windows)
        return install_linux_autostart(options, exe, arguments);
    if (!options.startup_folder) {
        const auto registered = register_task(exe, arguments);
        if (registered) {
            log_line(std::string("Scheduled Task \"") + TASK_NAME +
                     "\" registered \u2014 the agent will start at logon.");
            log_line("start it now without rebooting:  schtasks /Run /TN \"Tavrel Print Agent\"");
            return 0;
        }
        if (options.no_fallback) {
            log_line("could not register the Scheduled Task: " + registered.error());
            log_line("Run it from an ELEVATED prompt (Run as administrator) to use a task.");
            return 1;
        }
        log_line("Scheduled Task registration was refused (" + registered.error() + ").");
        log_line("Falling back to the Startup folder, which needs no admin rights...");
    }
    return install_launcher(exe, arguments);
}

}  // namespace

int install_autostart(const AgentOptions& options, const std::optional<std::string>& executable) {
    const std::string exe = executable.value_or(current_agent_path());
    const int status = install_autostart_for(options, exe);
    if (status == 0 && same_path(exe, installed_agent_file())) {
        add_installed_copy_to_apps(exe);
    }
    return status;
}

int one_click_install(const AgentOptions& options) {
    const std::string target = installed_agent_file();
    const std::string source = current_agent_path();
    std::optional<std::string> executable;
    std::string reason;
    const std::string folder = platform::parent_folder(target);
    delete_set_aside_copy(target);
    if (auto created = platform::create_folders(folder); !created) {
        reason = "could not create " + folder + ": " + created.error();
    } else if (same_path(source, target) || same_contents(source, target)) {
        executable = target;
    } else if (auto copied = platform::copy_file_replacing(source, target); !copied) {
        // The installed copy is in use: the agent it runs is replaced, or nothing changes.
        // Only this user's own agent runs the file in this user's folder. Something accepting on
        // the port is enough: a frozen agent still accepts but no longer answers, and must not
        // make auto-start point at the download.
        if (platform::connect_to_loopback_within(options.port, ANSWER_CHECK_LIMIT)) {
            const int status = upgrade_running_agent(options, source, target);
            platform::show_information_box(TASK_NAME, status == 0 ? SUCCESS_TEXT : FAILURE_TEXT);
            return status;
        }
        reason = "could not copy " + source + " -> " + target + ": " + copied.error();
    } else {
        platform::remove_download_mark(target);  // the copy is ours now, not a download
        executable = target;
    }
    if (!executable) {
        log_line("could not copy the agent into its install folder: " + reason);
        log_line("falling back to the downloaded file location");
        executable = source;
    }
    const int status = install_autostart(options, executable);
    // Started even when auto-start failed, so that printing works now. On a terminal server
    // another user's agent may answer on the port: only this session's own agent counts.
    if (!find_session_agent(options.port, probe_health).answer) {
        (void)platform::start_in_background(*executable, autostart_arguments(options));
    }
    platform::show_information_box(TASK_NAME, status == 0 ? SUCCESS_TEXT : FAILURE_TEXT);
    return status;
}

}  // namespace tavrel
