#include "lifecycle/one_click_install.h"

#include <chrono>
#include <optional>
#include <string>

#include "agent_constants.h"
#include "autostart/locations.h"
#include "event_log/event_log.h"
#include "lifecycle/install_command.h"
#include "lifecycle/upgrade.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/timed_connect.h"
#include "session/health_probe.h"
#include "session/session_port.h"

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

// An upgrade that worked, but whose old agent cut off prints that were going out when it stopped.
constexpr std::string_view PRINTS_CUT_TEXT =
    "The print agent was updated and is running again.\n\nA receipt that was printing while the "
    "old agent stopped was cut off: check the printer, and print that receipt again if it is "
    "missing or incomplete.";

// The same file double-clicked again must change nothing, even though the copy is in use.
bool same_contents(const std::string& a, const std::string& b) {
    const auto left = platform::read_whole_file(a);
    const auto right = left ? platform::read_whole_file(b) : std::nullopt;
    return left && right && *left == *right;
}

}  // namespace

int one_click_install(const AgentOptions& options) {
    const std::string target = installed_agent_file();
    const std::string source = current_agent_path();
    std::optional<std::string> executable;
    std::string reason;
    const std::string folder = platform::parent_folder(target);
    delete_set_aside_copy(target);
    if (auto created = platform::create_folders(folder); !created) {
        reason = "could not create " + folder + ": " + created.error().text();
    } else if (same_path(source, target) || same_contents(source, target)) {
        executable = target;
    } else if (auto copied = platform::copy_file_replacing(source, target); !copied) {
        // The installed copy is in use: the agent it runs is replaced, or nothing changes.
        // Only this user's own agent runs the file in this user's folder. Something accepting on
        // the port is enough: a frozen agent still accepts but no longer answers, and must not
        // make auto-start point at the download.
        if (platform::connect_to_loopback_within(options.port, ANSWER_CHECK_LIMIT)) {
            const int status = upgrade_running_agent(options, source, target);
            platform::show_information_box(DISPLAY_NAME, status == 0 ? SUCCESS_TEXT
                                                         : status == UPGRADED_WITH_PRINTS_CUT
                                                             ? PRINTS_CUT_TEXT
                                                             : FAILURE_TEXT);
            return status == 0 ? 0 : 1;
        }
        reason = "could not copy " + source + " -> " + target + ": " + copied.error().text();
    } else {
        platform::remove_download_mark(target);  // the copy is ours now, not a download
        executable = target;
    }
    if (!executable) {
        log_line("could not copy the agent into its install folder: " + reason);
        log_line("falling back to the downloaded file location");
        executable = source;
    }
    const int status = install_command(options, executable);
    // Started even when auto-start failed, so that printing works now. On a terminal server
    // another user's agent may answer on the port: only this session's own agent counts.
    if (!find_session_agent(options.port, probe_health, options.port_count).answer) {
        (void)platform::start_in_background(*executable, autostart_arguments(options));
    }
    platform::show_information_box(DISPLAY_NAME, status == 0 ? SUCCESS_TEXT : FAILURE_TEXT);
    return status;
}

}  // namespace tavrel
