#include "lifecycle/stop_command.h"

#include <string>

#include "event_log/event_log.h"
#include "platform/stop_events.h"

namespace tavrel {

int stop_agent_command(const AgentOptions& options) {
    const std::string port = std::to_string(options.port);
    const auto outcome = platform::ask_agent_to_stop(options.port, STOP_WAIT_LIMIT);
    if (!outcome) {
        log_line("could not ask the agent on port " + port + " to stop: " + outcome.error());
        return 1;
    }
    switch (*outcome) {
        case platform::StopOutcome::stopped:
            log_line("Stopped the agent on port " + port + ".");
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
