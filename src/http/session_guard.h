#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <mutex>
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

// 403 {"ok":false,"error":OTHER_SESSION_MESSAGE,"otherSession":true}, and when the port of the
// caller's own agent is known, "agentPort":PORT after it.
Response other_session_response(std::optional<std::uint16_t> agent_port = std::nullopt);

// Where refused sessions' agents listen, remembered for a moment: a page that keeps knocking,
// or many pages of one session at once, cost one look at the system's table of listeners per
// session and second, and only one look runs at a time.
class AgentPortMemory {
  public:
    // Only a port found is kept: that a session has no agent yet is asked again every time,
    // since its agent may be starting right now (its own start asks the other agents' ports)
    // and its page follows within moments.
    static constexpr auto KEPT_FOR = std::chrono::seconds(1);
    std::optional<std::uint16_t> port_for(platform::SessionKey client, platform::PortRange range,
                                          const AgentPortLookup& lookup,
                                          std::chrono::steady_clock::time_point now);
    // How many times the system was asked (for tests and the benchmark).
    std::size_t lookups() const { return lookups_.load(); }

  private:
    struct Entry {
        platform::SessionKey client = 0;
        std::optional<std::uint16_t> port;
        std::chrono::steady_clock::time_point at{};
        bool used = false;
    };
    std::mutex mutex_;
    std::array<Entry, 16> entries_{};
    std::size_t next_ = 0;
    std::atomic<std::size_t> lookups_{0};
};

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

struct SessionCheck {
    ConnectionVerdict verdict = ConnectionVerdict::serve;
    platform::SessionKey client = 0;  // whose the connection is, when refused as another session's
};

// Asks who opened the connection (when the configuration names this agent's session) and says
// whether to serve it; logs refusals and failed lookups within the limits.
SessionCheck check_connection_session(const platform::Socket& connection, const AgentConfig& config,
                                      SessionLogLimits& limits);

// The answer to a connection of `client`'s session: the refusal, naming the port of that
// session's agent when the system shows one in the range.
Response refuse_other_session(platform::SessionKey client, const AgentConfig& config,
                              AgentPortMemory& memory);

}  // namespace tavrel
