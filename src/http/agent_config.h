#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace tavrel {

// What every connection thread needs; immutable once the listener starts.
struct AgentConfig {
    std::string token;
    std::vector<std::string> extra_origins;
    std::uint16_t port = 0;
};

}  // namespace tavrel
