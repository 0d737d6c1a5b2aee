#pragma once

#include <string>
#include <vector>

// --supervise: what the Startup-folder launcher does, for the Run entry, which has no script to
// do it. Runs the agent (this executable with `arguments`) without a window, waits for it, and
// starts it again after a failing exit, at most LAUNCHER_MAX_FAILURES starts in all,
// LAUNCHER_RESTART_DELAY_MS apart. A clean exit (0) is deliberate and ends the supervisor with 0.
namespace tavrel {

int supervise(const std::vector<std::string>& arguments);

}  // namespace tavrel
