#pragma once

#include <cstddef>
#include <cstdint>

#include "build_settings.h"

namespace tavrel {

inline constexpr const char* PROGRAM_NAME = "tavrel-print-agent";
// How message boxes, the logon task and Settings > Apps name the agent.
inline constexpr const char* DISPLAY_NAME = "Tavrel Print Agent";
inline constexpr std::uint16_t DEFAULT_PORT = 17777;
// Ports 17777 to 17876: one for each of up to a hundred sessions' agents on a terminal server.
inline constexpr std::uint16_t DEFAULT_PORT_COUNT = 100;
// A wider range only makes a page that must search it slower.
inline constexpr std::uint16_t MAX_PORT_COUNT = 1000;
inline constexpr std::uint64_t DEFAULT_LOG_MAX_BYTES = 1048576;
inline constexpr std::size_t MAX_IN_FLIGHT = 64;

}  // namespace tavrel
