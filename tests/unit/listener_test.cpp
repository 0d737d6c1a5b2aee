#include <gtest/gtest.h>

#include <thread>

#include "event_log/event_log.h"
#include "http/listener.h"
#include "http/memory_budget.h"
#include "support/event_log_fixture.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace tavrel {
namespace {

using Listener = test::EventLogFixture;

std::atomic<int> refusals_left{0};

// Refuses to start the next `refusals_left` threads, then starts them normally.
std::expected<void, std::string> flaky_thread_start(std::function<void()> work, std::size_t stack) {
    if (refusals_left.fetch_sub(1) > 0) {
        return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    }
    return platform::start_detached_thread(std::move(work), stack);
}

TEST_F(Listener, ThreadThatCannotStartCostsOnlyItsConnection) {
    refusals_left = 2;
    test::TestServer server({}, flaky_thread_start);
    // The page is told that the agent is busy (not left to think it is not running).
    for (int i = 0; i < 2; ++i) {
        const test::HttpAnswer busy = test::parse_answer(
            test::send_and_receive(server.port(), "GET /health HTTP/1.1\r\n\r\n"));
        EXPECT_EQ(busy.status, 503);
        EXPECT_EQ(busy.body, "{\"ok\":false,\"error\":\"" + std::string(BUSY_MESSAGE) + "\"}");
    }
    EXPECT_EQ(server.in_flight(), 0u);
    EXPECT_EQ(test::request(server.port(), "GET", "/health").status, 200);
    EXPECT_EQ(test::count_logged(logged(),
                                 "] could not start a connection thread: Resource "
                                 "temporarily unavailable (os error 11)"),
              2u);
}

TEST_F(Listener, FailingAcceptWaitsBeforeTheNextTry) {
    // Accepting on a socket that is not listening fails at once, every time.
    auto listener = platform::listen_on_loopback(0, 1);
    ASSERT_TRUE(listener.has_value());
    auto not_listening = platform::connect_to_loopback(platform::local_port(*listener));
    ASSERT_TRUE(not_listening.has_value());

    std::atomic<bool> keep_running{true};
    const auto started = std::chrono::steady_clock::now();
    std::thread loop([&] {
        test::accept_connections(*not_listening, std::make_shared<const AgentConfig>(),
                                 std::make_shared<InFlightCounter>(0), keep_running);
    });
    const auto deadline = started + std::chrono::seconds(10);
    while (test::count_logged(logged(), "] accept failed: ") < 3 &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    keep_running = false;
    loop.join();
    const auto elapsed_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                std::chrono::steady_clock::now() - started)
                                .count();

    // At most one failure per 25 ms (a slow machine only lowers the count); a loop that retried
    // at once would log thousands in that time.
    const auto failures = static_cast<long long>(test::count_logged(logged(), "] accept failed: "));
    EXPECT_GE(failures, 3);
    EXPECT_LE(failures, elapsed_ms / 25 + 2) << "in " << elapsed_ms << " ms";
}

}  // namespace
}  // namespace tavrel
