#include "autostart/supervisor.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "autostart/launcher.h"
#include "autostart/locations.h"
#include "event_log/event_log.h"
#include "platform/process.h"

namespace tavrel {

int supervise(const std::vector<std::string>& arguments) {
    const std::string agent = current_agent_path();
    // A hidden agent runs without a window; one started with --visible shares this console, so
    // its window shows the agent's log.
    const auto console = std::ranges::find(arguments, "--hidden") != arguments.end()
                             ? platform::ChildConsole::own_without_window
                             : platform::ChildConsole::shared;
    for (int failures = 0;;) {
        const auto code = platform::run_and_wait(agent, arguments, console);
        if (code && *code == 0) {
            return 0;
        }
        log_line(code ? "the agent ended with exit code " + std::to_string(*code)
                      : "could not start the agent: " + code.error());
        if (++failures >= LAUNCHER_MAX_FAILURES) {
            log_line("the agent failed " + std::to_string(failures) +
                     " times \u2014 not restarting it again until the next logon");
            return 1;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(LAUNCHER_RESTART_DELAY_MS));
        log_line("restarting the agent");
    }
}

}  // namespace tavrel
