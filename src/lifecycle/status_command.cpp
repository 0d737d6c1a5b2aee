#include "lifecycle/status_command.h"

#include <deque>

#include "agent_constants.h"
#include "autostart/autostart.h"
#include "autostart/locations.h"
#include "json/json_reader.h"
#include "platform/connection_owner.h"
#include "platform/console.h"
#include "platform/files.h"
#include "session/health_probe.h"
#include "session/session_port.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr std::size_t LOG_LINES_SHOWN = 12;
// Printing works, yet a logon or restart leaves the till without an agent: neither 0 (ready)
// nor 1 (no agent), so a deployment script can tell the three apart.
constexpr int STATUS_RUNNING_WITHOUT_AUTOSTART = 2;

// Why the answering agent does not save job ids across restarts, from its /health answer; none
// while it does.
std::optional<std::string> job_ids_not_saved(const std::string& health) {
    const auto body = parse_json(health);
    if (!body)
        return std::nullopt;
    const JsonValue* saved = json_get(&*body, "jobIdsSaved");
    if (saved == nullptr || saved->kind() != JsonKind::Bool || saved->boolean())
        return std::nullopt;
    return std::string(json_get_string(&*body, "jobIdsNotSavedReason").value_or("unknown"));
}

// The log file the answering agent names in its /health answer, whoever started it.
std::optional<std::string> answering_agent_log(const std::optional<std::string>& health) {
    if (!health)
        return std::nullopt;
    const auto body = parse_json(*health);
    if (!body)
        return std::nullopt;
    const auto file = json_get_string(&*body, "logFile");
    if (!file || file->empty())
        return std::nullopt;
    return std::string(*file);
}

}  // namespace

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

int status_command(const AgentOptions& options) {
    std::string report = std::string(PROGRAM_NAME) + " v" + VERSION + " \u2014 status\n\n";
    const AutostartMethods& autostart = autostart_methods();
    const std::string program(autostart.program_file_name);
    AutostartReport methods = autostart.report();
    // An administrator's install for all users starts this user's agent too.
    if (autostart.all_users != nullptr) {
        const AutostartReport machine = autostart.all_users().report();
        methods.lines += machine.lines;
        methods.in_place = methods.in_place || machine.in_place;
    }
    const bool in_place = methods.in_place;
    report += "Auto-start at logon\n" + methods.lines;
    if (!in_place) {
        if (methods.lines.empty())
            report += "  NOT configured \u2014 the agent will not start by itself\n";
        report += "  fix: " + program + " --install\n";
    }
    // What the machine's policy sets, which the user cannot change (the token itself is never
    // shown).
    const AgentOptions::Given& policy = options.from_policy;
    if (policy.port || policy.port_count || policy.token || policy.origins || policy.log_file ||
        policy.log_max_bytes || policy.journal_file) {
        report += "\nMachine policy\n";
        if (policy.port)
            report += "  port: " + std::to_string(options.port) + " (policy)\n";
        if (policy.port_count)
            report += "  port-count: " + std::to_string(options.port_count) + " (policy)\n";
        if (policy.token)
            report += std::string("  token: ") + (options.token.empty() ? "not set" : "required") +
                      " (policy)\n";
        if (policy.origins) {
            std::string origins;
            for (const auto& origin : options.extra_origins)
                origins += (origins.empty() ? "" : ", ") + origin;
            report +=
                "  allowed origins: " + (origins.empty() ? "none added" : origins) + " (policy)\n";
        }
        if (policy.log_file)
            report += "  log: " + *options.log_file + " (policy)\n";
        if (policy.log_max_bytes)
            report += "  log-max-bytes: " + std::to_string(options.log_max_bytes) + " (policy)\n";
        if (policy.journal_file)
            report += "  journal: " + *options.journal_file + " (policy)\n";
    }
    const SessionAgentSearch search =
        find_session_agent(options.port, probe_health, options.port_count);
    const auto& answer = search.answer;
    report += "\nAgent on http://127.0.0.1:" + std::to_string(search.port) + "\n";
    if (answer) {
        report += "  answering \u2014 " + *answer + "\n";
        const bool token_required = answer->find("\"tokenRequired\":false") == std::string::npos;
        if (const auto note =
                impostor_note(token_required, platform::other_users_logged_on().value_or(false)))
            report += "  " + std::string(*note) + "\n";
        if (const auto why = job_ids_not_saved(*answer)) {
            report += "  job ids are NOT being saved \u2014 " + *why +
                      "\n  a retried receipt prints again if the agent restarts\n";
        }
    } else {
        report += "  NOT answering\n  start it: " + autostart.start_command() + "\n";
    }
    if (!search.other_sessions.empty()) {
        report += "  other users' agents on port";
        report += search.other_sessions.size() > 1 ? "s" : "";
        for (std::size_t i = 0; i < search.other_sessions.size(); ++i)
            report += (i == 0 ? " " : ", ") + std::to_string(search.other_sessions[i]);
        report += "\n";
    }
    // The agent that answers knows its own log, also when it was started by hand with --log.
    const std::string log =
        options.log_file.value_or(answering_agent_log(answer).value_or(default_log_file()));
    report += "\nLog (" + log + ")\n";
    const auto lines = log_tail(platform::read_whole_file(log).value_or(""), LOG_LINES_SHOWN);
    for (const auto& line : lines) {
        report += "  " + line + "\n";
    }
    if (lines.empty()) {
        report += "  (no log file yet \u2014 start with --log <file>, or run --install)\n";
    }
    // An agent that answers prints now; only its next logon start is missing.
    if (answer && in_place) {
        report += "\nRESULT: ready \u2014 silent printing from any browser.\n";
    } else if (answer) {
        report +=
            "\nRESULT: running, but will not start at logon \u2014 printing works now; "
            "run " +
            program + " --install.\n";
    } else {
        report += "\nRESULT: not ready (see above).\n";
    }
    platform::write_stdout(report);
    return answer ? (in_place ? 0 : STATUS_RUNNING_WITHOUT_AUTOSTART) : 1;
}

}  // namespace tavrel
