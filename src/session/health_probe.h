#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tavrel {

// The body of the agent's answer to GET /health on 127.0.0.1:port; none when no agent answered.
std::optional<std::string> probe_health(std::uint16_t port);

// The body of a complete raw HTTP answer, trimmed; none unless it is UTF-8 with a blank line.
std::optional<std::string> answer_body(std::string_view raw);

}  // namespace tavrel
