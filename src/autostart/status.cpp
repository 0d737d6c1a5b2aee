#include "autostart/status.h"

#include <chrono>
#include <deque>

#include "agent_constants.h"
#include "autostart/launcher.h"
#include "autostart/linux_autostart.h"
#include "autostart/locations.h"
#include "autostart/run_key.h"
#include "autostart/scheduled_task.h"
#include "autostart/user_service.h"
#include "main/session_port.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/system_family.h"
#include "platform/timed_connect.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr auto PROBE_LIMIT = std::chrono::milliseconds(1500);
constexpr std::string_view HEALTH_REQUEST =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr std::size_t LOG_LINES_SHOWN = 12;

}  // namespace

std::optional<std::string> answer_body(std::string_view raw) {
    if (!is_valid_utf8(raw)) {
        return std::nullopt;
    }
    const auto blank = raw.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view body = raw.substr(blank + 4);
    body = body.substr(0, body.find("\r\n\r\n"));
    return std::string(trim_unicode_space(body));
}

std::optional<std::string> probe_health(std::uint16_t port) {
    const auto connection = platform::connect_to_loopback_within(port, PROBE_LIMIT);
    if (!connection) {
        return std::nullopt;
    }
    // Zero leaves sending without a time limit; a refused setting is no reason to give up.
    (void)platform::set_io_timeouts(*connection, PROBE_LIMIT, std::chrono::milliseconds(0));
    if (!platform::send_all(*connection, std::span(HEALTH_REQUEST.data(), HEALTH_REQUEST.size()))) {
        return std::nullopt;
    }
    std::string raw;
    char buffer[4096];
    for (;;) {
        const auto got = platform::receive_some(*connection, buffer);
        if (!got) {
            return std::nullopt;  // a time-out too, even after part of an answer
        }
        if (*got == 0) {
            break;
        }
        raw.append(buffer, *got);
    }
    return answer_body(raw);
}

SessionAgentSearch find_session_agent(
    std::uint16_t configured,
    const std::function<std::optional<std::string>(std::uint16_t)>& probe) {
    SessionAgentSearch search{configured, std::nullopt, {}};
    const unsigned last = std::min<unsigned>(configured + SESSION_PORT_COUNT - 1U, 65535U);
    for (unsigned candidate = configured; candidate <= last; ++candidate) {
        const auto port = static_cast<std::uint16_t>(candidate);
        auto answer = probe(port);
        if (!answer)
            continue;
        if (answers_other_session(*answer)) {
            search.other_sessions.push_back(port);
            continue;
        }
        search.port = port;
        search.answer = std::move(answer);
        break;
    }
    return search;
}

std::vector<std::string> log_tail(std::string_view text, std::size_t count) {
    if (!is_valid_utf8(text)) {
        return {};
    }
    std::deque<std::string> kept;
    for (const std::string_view line : split_lines(text)) {
        if (trim_unicode_space(line).empty()) {
            continue;
        }
        kept.emplace_back(line);
        if (kept.size() > count) {
            kept.pop_front();
        }
    }
    return {kept.begin(), kept.end()};
}

namespace {

// The Windows methods in place, a line each; empty when there is none.
std::string windows_autostart_report() {
    std::string report;
    if (task_registered()) {
        report += std::string("  Scheduled Task: registered (\"") + TASK_NAME + "\")\n";
    }
    if (launcher_exists()) {
        report += "  Startup folder: installed (" + launcher_file().value_or("") + ")\n";
    }
    if (run_entry_exists()) {
        report += "  Run key: registered (" + run_entry_location() + ")\n";
    }
    return report;
}

}  // namespace

int show_status(const AgentOptions& options) {
    std::string report = std::string(PROGRAM_NAME) + " v" + VERSION + " \u2014 status\n\n";
    const std::string program(platform::program_file_name());
    const bool windows = platform::system_family() == platform::SystemFamily::windows;
    const std::string methods = windows ? windows_autostart_report() : linux_autostart_report();
    const bool in_place = windows ? !methods.empty() : linux_autostart_in_place();
    report += "Auto-start at logon\n" + methods;
    if (!in_place) {
        if (methods.empty())
            report += "  NOT configured \u2014 the agent will not start by itself\n";
        report += "  fix: " + program + " --install\n";
    }
    const SessionAgentSearch search = find_session_agent(options.port, probe_health);
    const auto& answer = search.answer;
    report += "\nAgent on http://127.0.0.1:" + std::to_string(search.port) + "\n";
    if (answer) {
        report += "  answering \u2014 " + *answer + "\n";
    } else {
        report += "  NOT answering\n  start it: " +
                  (!windows && user_service_enabled()
                       ? std::string("systemctl --user start tavrel-print-agent")
                       : program) +
                  "\n";
    }
    if (!search.other_sessions.empty()) {
        report += "  other users' agents on port";
        report += search.other_sessions.size() > 1 ? "s" : "";
        for (std::size_t i = 0; i < search.other_sessions.size(); ++i)
            report += (i == 0 ? " " : ", ") + std::to_string(search.other_sessions[i]);
        report += "\n";
    }
    const std::string log = options.log_file.value_or(default_log_file());
    report += "\nLog (" + log + ")\n";
    const auto lines = log_tail(platform::read_whole_file(log).value_or(""), LOG_LINES_SHOWN);
    for (const auto& line : lines) {
        report += "  " + line + "\n";
    }
    if (lines.empty()) {
        report += "  (no log file yet \u2014 start with --log <file>, or run --install)\n";
    }
    const bool ready = in_place && answer;
    report += ready ? "\nRESULT: ready \u2014 silent printing from any browser.\n"
                    : "\nRESULT: not ready (see above).\n";
    platform::write_stdout(report);
    return ready ? 0 : 1;
}

}  // namespace tavrel
