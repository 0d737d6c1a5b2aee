#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"

namespace tavrel {

// --status: auto-start methods, the agent's own /health answer and the log's tail, printed to
// standard output, then a verdict. Gives 0 when ready to print, else 1.
int show_status(const AgentOptions& options);

// The body of the agent's answer to GET /health on 127.0.0.1:port; none when no agent answered.
std::optional<std::string> probe_health(std::uint16_t port);

// The body of a complete raw HTTP answer, trimmed; none unless it is UTF-8 with a blank line.
std::optional<std::string> answer_body(std::string_view raw);

// The last `count` lines of a log text that are not blank, as stored; none for invalid UTF-8.
std::vector<std::string> log_tail(std::string_view text, std::size_t count);

}  // namespace tavrel
