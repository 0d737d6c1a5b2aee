#pragma once

#include <chrono>

#include "options/options.h"

namespace tavrel {

// How long --stop waits for the agent's process to end: the agent itself gives the requests
// under way up to 10 s.
inline constexpr auto STOP_WAIT_LIMIT = std::chrono::seconds(15);

// --stop: asks the agent of this user on the configured port to stop and waits for it. Reports
// through the job log; 0 when an agent stopped, 1 when none ran or it did not stop in time.
int stop_agent_command(const AgentOptions& options);

}  // namespace tavrel
