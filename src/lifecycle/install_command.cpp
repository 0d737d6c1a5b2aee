#include "lifecycle/install_command.h"

#include <chrono>
#include <thread>

#include "agent_constants.h"
#include "autostart/autostart.h"
#include "autostart/locations.h"
#include "event_log/event_log.h"
#include "lifecycle/apps_entry.h"
#include "platform/process.h"
#include "session/health_probe.h"
#include "session/session_port.h"
#include "settings/user_settings.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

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

bool is_drive(std::string_view component) {
    return component.size() == 2 && component[1] == ':';
}

}  // namespace

std::vector<std::string> autostart_arguments(const AgentOptions& options) {
    // Port, token, origins and the log live in the user's settings file, which the install
    // writes: the command line stays well within the Run value's 260 characters, and a new token
    // or origins list reaches the running agent without a new install.
    std::vector<std::string> arguments;
    if (!options.visible)
        arguments.emplace_back("--hidden");
    arguments.emplace_back("--installed");
    return arguments;
}

std::vector<std::string> settings_arguments(const AgentOptions& options) {
    std::vector<std::string> arguments;
    if (options.port != DEFAULT_PORT) {
        arguments.emplace_back("--port");
        arguments.push_back(std::to_string(options.port));
    }
    if (options.port_count != DEFAULT_PORT_COUNT) {
        arguments.emplace_back("--port-count");
        arguments.push_back(std::to_string(options.port_count));
    }
    if (!options.token.empty()) {
        arguments.emplace_back("--token");
        arguments.push_back(options.token);
    }
    for (const auto& origin : options.extra_origins) {
        arguments.emplace_back("--allow-origin");
        arguments.push_back(origin);
    }
    arguments.emplace_back("--log");
    arguments.push_back(options.log_file.value_or(default_log_file()));
    arguments.emplace_back("--log-max-bytes");
    arguments.push_back(std::to_string(options.log_max_bytes));
    return arguments;
}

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

std::expected<void, std::string> start_agent_as_at_logon(
    const std::string& executable, const std::vector<std::string>& arguments) {
    const auto start_now = autostart_methods().start_now;
    if (start_now == nullptr) {
        auto started = platform::start_detached(executable, arguments);
        if (!started)
            return std::unexpected(started.error());
        return {};
    }
    const auto how = start_now(executable, arguments);
    if (!how) {
        log_line("could not start the agent " + executable + ": " + how.error());
        return std::unexpected(how.error());
    }
    log_line("the agent " + executable + " was " + *how);
    return {};
}

namespace {

// How long an agent started by --install has to answer: a start takes well under a second.
constexpr auto INSTALLED_AGENT_ANSWER_LIMIT = std::chrono::seconds(10);

// Starts the installed agent now, as the logon start would, unless this session's agent answers
// already; says what became of it, with hints that name the install's port.
void start_installed_agent(const AgentOptions& options, const std::string& exe,
                           const std::vector<std::string>& arguments) {
    const std::string program(autostart_methods().program_file_name);
    const std::string port_option =
        options.port == DEFAULT_PORT ? "" : " --port " + std::to_string(options.port);
    if (const auto running = find_session_agent(options.port, probe_health, options.port_count);
        running.answer) {
        log_line("an agent already answers on http://127.0.0.1:" + std::to_string(running.port) +
                 "; it keeps running, and the installed settings apply from the next login "
                 "(or after: " +
                 program + " --stop" + port_option + ")");
        return;
    }
    if (auto started = platform::start_detached(exe, arguments); !started) {
        log_line("could not start the agent now: " + started.error() +
                 " — it starts at the next login, or start it with: " + exe);
        return;
    }
    const auto deadline = std::chrono::steady_clock::now() + INSTALLED_AGENT_ANSWER_LIMIT;
    for (;;) {
        if (const auto found = find_session_agent(options.port, probe_health, options.port_count);
            found.answer) {
            log_line("the agent runs now on http://127.0.0.1:" + std::to_string(found.port) +
                     " (check it with: " + program + " --status" + port_option + ")");
            return;
        }
        if (std::chrono::steady_clock::now() >= deadline)
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    log_line("the agent was started but does not answer on port " + std::to_string(options.port) +
             " — see " + options.log_file.value_or(default_log_file()) + " and run " + program +
             " --status" + port_option);
}

}  // namespace

int install_command(const AgentOptions& options, const std::optional<std::string>& executable) {
    const std::string exe = executable.value_or(current_agent_path());
    const std::vector<std::string> arguments = autostart_arguments(options);
    log_line(std::string("installing auto-start for \"") + DISPLAY_NAME + "\"");
    log_line("exe: " + exe);
    log_line("log: " + options.log_file.value_or(default_log_file()));
    // Before the auto-start, which starts an agent that reads it.
    const auto written = write_user_settings(installed_settings(options));
    if (!written) {
        log_line("could not install auto-start: " + written.error());
        return 1;
    }
    const int status =
        autostart_methods().install(exe, arguments,
                                    AutostartChoices{.no_rights_method = options.startup_folder,
                                                     .no_fallback = options.no_fallback,
                                                     .settings_changed = *written});
    if (status == 0 && same_path(exe, installed_agent_file())) {
        add_installed_copy_to_apps(exe);
    }
    const auto leaves_unstarted = autostart_methods().install_leaves_agent_unstarted;
    if (status == 0 && leaves_unstarted != nullptr && leaves_unstarted())
        start_installed_agent(options, exe, arguments);
    return status;
}

}  // namespace tavrel
