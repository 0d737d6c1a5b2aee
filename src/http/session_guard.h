#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/agent_config.h"
#include "http/response.h"
#include "platform/connection_owner.h"
#include "platform/socket.h"

namespace tavrel {

inline constexpr std::string_view OTHER_SESSION_MESSAGE =
    "This print agent belongs to another user's session.";
// A refused page or a busy terminal server must not fill the log.
inline constexpr auto SESSION_LOG_INTERVAL = std::chrono::minutes(1);

enum class ConnectionVerdict { serve, other_session };

// Only a client positively known to be of another session is refused: when either side is
// unknown (a lookup failed, or the agent does not know its own session) the connection is served,
// so a single-user till is never turned away because the system could not be asked.
ConnectionVerdict judge_connection(const std::expected<platform::SessionKey, std::string>& client,
                                   const std::optional<platform::SessionKey>& own);

// 403 {"ok":false,"error":OTHER_SESSION_MESSAGE,"otherSession":true}
Response other_session_response();

// Lets a message through at most once per interval, from any number of threads.
class LogLimiter {
  public:
    explicit LogLimiter(std::chrono::steady_clock::duration interval) : interval_(interval) {}
    bool allow(std::chrono::steady_clock::time_point now);

  private:
    std::chrono::steady_clock::duration interval_;
    std::atomic<std::chrono::steady_clock::rep> next_{0};
};

struct SessionLogLimits {
    LogLimiter refused{SESSION_LOG_INTERVAL};
    LogLimiter unknown{SESSION_LOG_INTERVAL};
};

// Asks who opened the connection (when the configuration names this agent's session) and says
// whether to serve it; logs refusals and failed lookups within the limits.
ConnectionVerdict check_connection_session(const platform::Socket& connection,
                                           const AgentConfig& config, SessionLogLimits& limits);

}  // namespace tavrel
