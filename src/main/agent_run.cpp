#include "main/agent_run.h"

#include "agent_constants.h"
#include "autostart/autostart.h"
#include "autostart/autostart_state.h"
#include "autostart/locations.h"
#include "build_settings.h"
#include "event_log/event_log.h"
#include "http/listener.h"
#include "jobs/job_journal.h"
#include "lifecycle/agent_stop.h"
#include "lifecycle/install_command.h"
#include "lifecycle/upgrade.h"
#include "platform/connection_owner.h"
#include "platform/console.h"
#include "platform/memory.h"
#include "platform/stop_events.h"
#include "platform/thread.h"
#include "printing/printer_enumeration.h"
#include "session/health_probe.h"
#include "session/session_port.h"

namespace tavrel {
namespace {

std::string joined(const std::vector<std::string>& items, std::string_view separator) {
    std::string text;
    for (std::size_t i = 0; i < items.size(); ++i) {
        if (i > 0)
            text += separator;
        text += items[i];
    }
    return text;
}

// How long an auto-started agent that finds its port taken waits for this session's agent to
// answer: at logon a user's own auto-start and the all-users one start together, and the agent
// that got the port may still be starting.
constexpr auto SESSION_AGENT_SETTLE_LIMIT = std::chrono::seconds(10);
constexpr unsigned SESSION_AGENT_SETTLE_POLL_MS = 200;

// The port of this session's agent, when one answers there as this program does.
std::optional<std::uint16_t> running_session_agent(const AgentOptions& options) {
    const auto give_up = std::chrono::steady_clock::now() + SESSION_AGENT_SETTLE_LIMIT;
    for (;;) {
        const auto found = find_session_agent(options.port, probe_health, options.port_count);
        if (found.answer && answers_as_this_agent(*found.answer))
            return found.port;
        if (std::chrono::steady_clock::now() >= give_up)
            return std::nullopt;
        platform::sleep_milliseconds(SESSION_AGENT_SETTLE_POLL_MS);
    }
}

}  // namespace

std::vector<std::string> banner_lines(const AgentOptions& options, const PrinterNameList& printers,
                                      bool other_users_logged_on,
                                      const std::optional<std::string>& printers_problem) {
    std::vector<std::string> lines;
    const std::string_view policy = " (policy)";
    const auto by_policy = [policy](bool set) { return set ? policy : std::string_view(); };
    const AgentOptions::Given& from_policy = options.from_policy;
    lines.push_back(std::string(PROGRAM_NAME) + " v" + VERSION + " listening on http://127.0.0.1:" +
                    std::to_string(options.port) + std::string(by_policy(from_policy.port)));
    std::string origins =
        std::string("allowed origins: ") + PRODUCT_DOMAIN + ", *." + PRODUCT_DOMAIN + ", localhost";
    for (const auto& origin : options.extra_origins)
        origins += ", " + origin;
    lines.push_back(std::move(origins) + std::string(by_policy(from_policy.origins)));
    lines.push_back(std::string("token: ") +
                    (options.token.empty() ? "not set (origin allowlist only)" : "required") +
                    std::string(by_policy(from_policy.token)));
    if (const auto note = impostor_note(!options.token.empty(), other_users_logged_on))
        lines.emplace_back(*note);
    // "none found" only when the print system said so: one it cannot reach is no empty list.
    lines.push_back(
        "installed printers: " +
        (printers_problem
             ? "unknown \u2014 " + *printers_problem + " (network printers with an IP still work)"
         : printers.empty() ? std::string("none found (network printers with an IP still work)")
                            : joined(printers, " | ")));
    const std::string_view autostart = autostart_literal();
    lines.push_back(std::string("auto-start: ") +
                    (autostart == "true" ? "registered \u2014 this agent starts at logon"
                     : autostart == "false"
                         ? "not set up \u2014 run --install to start automatically at logon"
                         : "unknown"));
    if (const auto log_file = current_log_file()) {
        lines.push_back("log file: " + *log_file);
    }
    const AutostartMethods& methods = autostart_methods();
    lines.push_back(
        options.installed
            ? "running in the background (hidden) \u2014 no console window is needed and you do "
              "NOT "
              "need to keep this open. Manage with: " +
                  std::string(methods.program_file_name) + " --status (stop with --stop)."
            : std::string(methods.foreground_line));
    return lines;
}

int run_agent(const AgentOptions& options, std::optional<SettingsSource> settings) {
    auto stop = std::make_shared<AgentStop>(options.port);
    const platform::StopHandler on_stop =
        [stop](const std::string& reason, std::optional<std::chrono::milliseconds> ends_within) {
            stop->request(reason, ends_within);
        };
    // First, before any thread exists (the signal mask is inherited).
    if (auto watching = platform::watch_system_stops(on_stop); !watching) {
        log_line("Ctrl+C and the system's stop signals end the agent at once: " + watching.error());
    }
    // A serving agent never waits for its console: nobody may be reading it, or a cashier may
    // have clicked into its window. The writers are threads, so they start after the signal mask.
    platform::keep_console_output_flowing();
    start_log_writer();
    // The copy an upgrade set aside has ended by the time the new copy runs.
    if (same_path(current_agent_path(), installed_agent_file()))
        delete_set_aside_copy(installed_agent_file());
    AgentConfig config;
    config.token = options.token;
    config.extra_origins = options.extra_origins;
    config.port = options.port;
    config.log_file = current_log_file();
    config.port_from_policy = options.from_policy.port;
    config.token_from_policy = options.from_policy.token;
    config.in_terminal = platform::attached_to_terminal();
    if (auto session = platform::own_session()) {
        config.session = std::move(*session);
    } else {
        log_line("serving every session: this agent's own session is unknown: " + session.error());
    }
    platform::start_sockets();
    auto bound = bind_session_port(
        options.port,
        [](std::uint16_t port) { return platform::listen_on_loopback(port, LISTEN_BACKLOG); },
        probe_health, options.port_count);
    // The banner says "listening": an agent that got no port says only why.
    if (!bound) {
        // A second auto-start in one session (the user's own and the all-users one, or a restart
        // racing a start) is no failure: it ends cleanly, so that nothing starts it again.
        if (options.installed) {
            if (const auto running = running_session_agent(options)) {
                log_line("this session's agent already runs on http://127.0.0.1:" +
                         std::to_string(*running) +
                         " \u2014 this start ends, one agent per session");
                flush_event_log();
                return 0;
            }
        }
        log_line(bound.error());
        flush_event_log();
        return 1;
    }
    AgentOptions shown = options;
    shown.port = config.port = bound->port;
    config.session_ports = {options.port, last_session_port(options.port, options.port_count)};
    set_autostart_state(look_for_autostart());
    const auto printers = enumerate_printers();
    auto lines = banner_lines(shown, printers.value_or(PrinterNameList{}),
                              platform::other_users_logged_on().value_or(false),
                              printers ? std::nullopt : std::optional(printers.error()));
    if (bound->moved)
        lines.insert(lines.begin() + 1, moved_port_line(options.port, bound->port));
    for (const auto& line : lines) {
        log_line(line);
    }
    stop->listening_on(bound->port);
    // --stop names the configured port: it finds this session's agent wherever the agent moved.
    if (auto channel = platform::open_stop_channel(options.port, on_stop); !channel) {
        log_line("--stop cannot reach this agent: " + channel.error());
    }
    if (settings) {
        config.settings_watch =
            std::make_shared<SettingsWatch>(std::move(*settings), options, AgentConfig(config));
    }
    platform::return_large_blocks_to_system();
    auto state = std::make_shared<ServiceState>(config.memory_budget_bytes);
    // Opened once the port is ours, so a second start on a taken port never touches the journal.
    open_job_journal(state->job_ids,
                     options.journal_file.value_or(default_journal_file(options.port)),
                     JOURNAL_FLUSH);
    serve_connections(bound->listener, std::make_shared<const AgentConfig>(config), state,
                      std::make_shared<InFlightCounter>(0), stop->keep_running());
    bound->listener.close();  // new connections are refused from here on
    finish_stop(*stop, *state);
}

}  // namespace tavrel
