#include "main/agent_run.h"

#include "agent_constants.h"
#include "autostart/autostart_state.h"
#include "autostart/launcher.h"
#include "autostart/scheduled_task.h"
#include "build_settings.h"
#include "http/listener.h"
#include "joblog/joblog.h"
#include "journal/job_journal.h"
#include "printing/printer_enumeration.h"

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

}  // namespace

std::vector<std::string> banner_lines(const AgentOptions& options,
                                      const PrinterNameList& printers) {
    std::vector<std::string> lines;
    lines.push_back(std::string(PROGRAM_NAME) + " v" + VERSION +
                    " listening on http://127.0.0.1:" + std::to_string(options.port));
    std::string origins =
        std::string("allowed origins: ") + PRODUCT_DOMAIN + ", *." + PRODUCT_DOMAIN + ", localhost";
    for (const auto& origin : options.extra_origins)
        origins += ", " + origin;
    lines.push_back(std::move(origins));
    lines.push_back(std::string("token: ") +
                    (options.token.empty() ? "not set (origin allowlist only)" : "required"));
    lines.push_back("installed printers: " +
                    (printers.empty()
                         ? std::string("none found (network printers with an IP still work)")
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
    lines.push_back(
        options.installed
            ? "running in the background (hidden) \u2014 no console window is needed and you do "
              "NOT "
              "need to keep this open. Manage with: tavrel-print-agent.exe --status (stop with "
              "--uninstall)."
            : "running in the foreground \u2014 keep this console open while printing; "
              "double-click "
              "the exe once (no arguments) for a one-click background install.");
    return lines;
}

int run_agent(const AgentOptions& options) {
    AgentConfig config{options.token, options.extra_origins, options.port};
    config.journal_file = options.journal_file.value_or(default_journal_file(options.port));
    // The launcher is a cheap file check; the task query runs a program, so only without it.
    set_autostart_state(launcher_exists() || task_registered() ? AutostartState::yes
                                                               : AutostartState::no);
    const auto printers = enumerate_printers();
    for (const auto& line : banner_lines(options, printers.value_or(PrinterNameList{}))) {
        log_line(line);
    }
    run_listener(config);
    return 1;
}

}  // namespace tavrel
