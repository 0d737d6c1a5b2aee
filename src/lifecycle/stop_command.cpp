#include "lifecycle/stop_command.h"

#include <string>

#include "event_log/event_log.h"
#include "platform/stop_events.h"

namespace tavrel {

std::optional<std::string> prints_cut_line(std::uint32_t prints_cut) {
    if (prints_cut == 0)
        return std::nullopt;
    return std::to_string(prints_cut) + (prints_cut == 1 ? " print was" : " prints were") +
           " cut off while their bytes were going out to the printer: check whether "
           "those receipts printed in full.";
}

int stop_agent_command(const AgentOptions& options) {
    const std::string port = std::to_string(options.port);
    platform::StopProgress report;
    const auto outcome = platform::ask_agent_to_stop(options.port, STOP_WAIT_LIMIT, &report);
    if (!outcome) {
        log_line("could not ask the agent on port " + port + " to stop: " + outcome.error());
        return 1;
    }
    switch (*outcome) {
        case platform::StopOutcome::stopped:
            log_line("Stopped the agent on port " + port + ".");
            if (const auto cut = prints_cut_line(report.prints_cut))
                log_line(*cut);
            return 0;
        case platform::StopOutcome::none_running:
            log_line("No agent of this user is running on port " + port +
                     " \u2014 nothing to stop.");
            return 1;
        case platform::StopOutcome::still_running:
            break;
    }
    log_line("The agent on port " + port + " did not stop within " +
             std::to_string(STOP_WAIT_LIMIT.count()) + " seconds; it is still running.");
    return 1;
}

}  // namespace tavrel
