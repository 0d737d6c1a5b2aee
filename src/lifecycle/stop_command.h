#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

#include "options/options.h"

namespace tavrel {

// How long --stop waits for the agent's process to end while the agent shows no progress: the
// agent itself waits for its requests under way while they make progress, and up to 10 s while
// they make none.
inline constexpr auto STOP_WAIT_LIMIT = std::chrono::seconds(15);

// The line that tells how many prints a stop cut off; none when it cut off none.
std::optional<std::string> prints_cut_line(std::uint32_t prints_cut);

// --stop: asks the agent of this user on the configured port to stop and waits for it. Reports
// through the job log; 0 when an agent stopped, 1 when none ran or it did not stop in time.
int stop_agent_command(const AgentOptions& options);

}  // namespace tavrel
