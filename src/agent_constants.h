#pragma once

#include <cstddef>
#include <cstdint>

#include "build_settings.h"

namespace tavrel {

inline constexpr const char* PROGRAM_NAME = "tavrel-print-agent";
inline constexpr std::uint16_t DEFAULT_PORT = 17777;
inline constexpr std::uint64_t DEFAULT_LOG_MAX_BYTES = 1048576;
inline constexpr std::size_t MAX_IN_FLIGHT = 64;

}  // namespace tavrel
