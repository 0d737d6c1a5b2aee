#pragma once

#include <string>
#include <vector>

// --supervise: the one supervising start that every Windows auto-start method runs (the logon
// task, the Run value and the Startup-folder launcher, through the windowless starter; see
// autostart_command.h). Runs the agent (this executable with `arguments`), without a window
// unless --visible left out --hidden, waits for it, and starts it again after a failing exit (a
// crash included), at most LAUNCHER_MAX_FAILURES starts in all, LAUNCHER_RESTART_DELAY_MS apart.
// A clean exit (0, as after --stop) is deliberate and ends the supervisor with 0.
namespace tavrel {

int supervise(const std::vector<std::string>& arguments);

}  // namespace tavrel
