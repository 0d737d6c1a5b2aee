#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>

#include "http/service_state.h"

namespace tavrel {

// How long a stop waits while the requests under way show no progress at all (no byte of a
// request body arrives, no printer takes a byte). Longer than the printer connection's own limits
// (6 s to connect, 6 s without progress), so that a print that fails is answered by its own
// failure first.
inline constexpr auto REQUESTS_UNDER_WAY_LIMIT = std::chrono::seconds(10);
// Where the system ends the process by itself, what the stop leaves of the system's allowance for
// answering the pages of the prints it cuts off and ending.
inline constexpr auto SYSTEM_END_MARGIN = std::chrono::milliseconds(1500);

// The one stop of a running agent, whoever asks first: --stop, Ctrl+C, the console window being
// closed, logoff, shutdown, SIGINT or SIGTERM. Later requests change nothing.
class AgentStop {
  public:
    using Clock = std::chrono::steady_clock;

    explicit AgentStop(std::uint16_t port) : port_(port) {}
    AgentStop(const AgentStop&) = delete;
    AgentStop& operator=(const AgentStop&) = delete;

    // Records the reason (and, where the system ends the process by itself, by when), ends the
    // accept loop and wakes it from its wait for a connection. A later request that comes with a
    // deadline brings the recorded one forward.
    void request(const std::string& reason,
                 std::optional<std::chrono::milliseconds> ends_within = std::nullopt);
    // The port the accept loop ended up on (another session's agent may hold the configured one).
    void listening_on(std::uint16_t port) { port_.store(port); }
    const std::atomic<bool>& keep_running() const { return keep_running_; }
    std::string reason() const;
    // When the system ends the process, if it does.
    std::optional<Clock::time_point> deadline() const;

  private:
    std::atomic<std::uint16_t> port_;
    mutable std::mutex mutex_;
    std::string reason_;
    std::optional<Clock::time_point> deadline_;
    std::atomic<bool> keep_running_{true};
};

// The one way out of a running agent once its accept loop has ended: no new request is taken,
// and the requests under way are waited for while they make progress, or until the system's
// deadline comes near. Prints still going out then are cut off: their pages are answered "may
// have printed" and their job ids kept so. The progress and the prints cut off are published for
// --stop, one "stopped: {reason}" line is logged, and the process ends with status 0.
[[noreturn]] void finish_stop(const AgentStop& stop, ServiceState& state);

}  // namespace tavrel
