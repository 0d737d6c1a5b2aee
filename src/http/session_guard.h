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

// client_gone: closed without a word, since nobody is left to read one.
enum class ConnectionVerdict { serve, other_session, client_gone };

// A client of another session is refused, and so is one whose end of the connection is already
// closed: whose it was can no longer be told, and serving it would let anyone print (and use up
// a job id) by closing at once. Only when the system cannot be asked at all, or the agent does
// not know its own session, is the connection served, so a single-user till is never turned
// away for the want of a way to ask.
ConnectionVerdict judge_connection(const platform::OwnerLookupResult& client,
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
    LogLimiter gone{SESSION_LOG_INTERVAL};
    // A system that cannot be asked stays so: said once.
    std::atomic<bool> unknown_logged{false};
};

// Asks who opened the connection (when the configuration names this agent's session) and says
// whether to serve it; logs refusals and failed lookups within the limits.
ConnectionVerdict check_connection_session(const platform::Socket& connection,
                                           const AgentConfig& config, SessionLogLimits& limits);

}  // namespace tavrel
