#include "support/test_server.h"

#include <gtest/gtest.h>

#include <chrono>

namespace tavrel::test {

void accept_connections(const platform::Socket& listener, std::shared_ptr<const AgentConfig> config,
                        std::shared_ptr<InFlightCounter> in_flight,
                        const std::atomic<bool>& keep_running, ThreadStarter start_thread) {
    auto state = std::make_shared<ServiceState>(config->memory_budget_bytes);
    serve_connections(listener, std::move(config), std::move(state), std::move(in_flight),
                      keep_running, start_thread);
}

TestServer::TestServer(AgentConfig config, ThreadStarter start_thread) {
    platform::start_sockets();
    auto listener = platform::listen_on_loopback(0, LISTEN_BACKLOG);
    if (!listener) {
        ADD_FAILURE() << "listen failed: " << listener.error().text();
        return;
    }
    listener_ = std::move(*listener);
    port_ = platform::local_port(listener_);
    config.port = port_;
    loop_ = std::thread(
        [this, start_thread, shared = std::make_shared<const AgentConfig>(std::move(config))] {
            accept_connections(listener_, shared, in_flight_, keep_running_, start_thread);
        });
}

TestServer::~TestServer() {
    if (!loop_.joinable())
        return;
    keep_running_.store(false);
    // One connection wakes the accept call so the loop sees the flag.
    (void)platform::connect_to_loopback(port_);
    loop_.join();
    wait_until_idle();
}

bool TestServer::wait_until_idle() const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (in_flight_->load() != 0) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace tavrel::test
