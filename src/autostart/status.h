#pragma once

#include <cstdint>
#include <functional>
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

// This session's agent among the ports a session's agent may use: the first port from
// `configured` on whose /health answer is not another session's refusal. Without one, `port` is
// the configured port and `answer` is empty.
struct SessionAgentSearch {
    std::uint16_t port = 0;
    std::optional<std::string> answer;
    std::vector<std::uint16_t> other_sessions;  // ports whose agent refused us as another session
};
SessionAgentSearch find_session_agent(
    std::uint16_t configured,
    const std::function<std::optional<std::string>(std::uint16_t)>& probe);

// The body of a complete raw HTTP answer, trimmed; none unless it is UTF-8 with a blank line.
std::optional<std::string> answer_body(std::string_view raw);

// The last `count` lines of a log text that are not blank, as stored; none for invalid UTF-8.
std::vector<std::string> log_tail(std::string_view text, std::size_t count);

}  // namespace tavrel
