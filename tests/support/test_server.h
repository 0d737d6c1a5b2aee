#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <thread>

#include "http/agent_config.h"
#include "http/listener.h"

namespace tavrel::test {

// The agent's accept loop with a service state of its own, as the agent run makes it.
void accept_connections(const platform::Socket& listener, std::shared_ptr<const AgentConfig> config,
                        std::shared_ptr<InFlightCounter> in_flight,
                        const std::atomic<bool>& keep_running,
                        ThreadStarter start_thread = platform::start_detached_thread);

// The agent's real accept loop on a free loopback port, on a thread of its own.
class TestServer {
  public:
    explicit TestServer(AgentConfig config = {},
                        ThreadStarter start_thread = platform::start_detached_thread);
    ~TestServer();
    TestServer(const TestServer&) = delete;
    TestServer& operator=(const TestServer&) = delete;

    std::uint16_t port() const { return port_; }
    std::size_t in_flight() const { return in_flight_->load(); }
    // Waits (bounded) until no connection is in flight; false on time-out.
    bool wait_until_idle() const;

  private:
    platform::Socket listener_;
    std::uint16_t port_ = 0;
    std::shared_ptr<InFlightCounter> in_flight_ = std::make_shared<InFlightCounter>(0);
    std::atomic<bool> keep_running_{true};
    std::thread loop_;
};

}  // namespace tavrel::test
