#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include "http/request_gate.h"

namespace tavrel {

// How long a stop waits for the requests under way (a print being received, sent or answered).
inline constexpr auto REQUESTS_UNDER_WAY_LIMIT = std::chrono::seconds(10);

// The one stop of a running agent, whoever asks first: --stop, Ctrl+C, the console window being
// closed, logoff, shutdown, SIGINT or SIGTERM. Later requests change nothing.
class AgentStop {
  public:
    explicit AgentStop(std::uint16_t port) : port_(port) {}
    AgentStop(const AgentStop&) = delete;
    AgentStop& operator=(const AgentStop&) = delete;

    // Records the reason, ends the accept loop and wakes it from its wait for a connection.
    void request(const std::string& reason);
    // The port the accept loop ended up on (another session's agent may hold the configured one).
    void listening_on(std::uint16_t port) { port_.store(port); }
    const std::atomic<bool>& keep_running() const { return keep_running_; }
    std::string reason() const;

  private:
    std::atomic<std::uint16_t> port_;
    mutable std::mutex mutex_;
    std::string reason_;
    std::atomic<bool> keep_running_{true};
};

// The one way out of a running agent once its accept loop has ended: no new request is taken,
// the requests under way get up to REQUESTS_UNDER_WAY_LIMIT to finish and be answered, one
// "stopped: {reason}" line is logged, and the process ends with status 0.
[[noreturn]] void finish_stop(const std::string& reason, RequestGate& requests);

}  // namespace tavrel
