#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "http/memory_budget.h"

namespace tavrel {

// What every connection thread needs; immutable once the listener starts.
struct AgentConfig {
    std::string token;
    std::vector<std::string> extra_origins;
    std::uint16_t port = 0;
    // Shared by all connections for bodies, parsed documents and print data.
    std::size_t memory_budget_bytes = REQUEST_MEMORY_BUDGET_BYTES;
    // The job-id journal; none keeps job ids in memory only.
    std::optional<std::string> journal_file = std::nullopt;
};

}  // namespace tavrel
