// A client that resets its connection: POSIX sockets only, for the abortive close.
#ifndef _WIN32
#include <gtest/gtest.h>
#include <sys/socket.h>

#include <chrono>
#include <thread>

#include "support/event_log_fixture.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace tavrel {
namespace {

using ConnectionReset = test::EventLogFixture;

TEST_F(ConnectionReset, IsLoggedOnceAndFreesTheSlot) {
    test::TestServer server;
    {
        auto client = platform::connect_to_loopback(server.port());
        ASSERT_TRUE(client.has_value());
        ASSERT_TRUE(platform::send_all(*client, std::string_view("GET /health HTTP/1.1\r\n")));
        // The agent now waits for the rest of the header block; a zero linger turns the close
        // into a reset.
        const linger abortive{1, 0};
        ASSERT_EQ(setsockopt(static_cast<int>(client->native()), SOL_SOCKET, SO_LINGER, &abortive,
                             sizeof abortive),
                  0);
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (logged().find("] connection error: ") == std::string::npos &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_TRUE(server.wait_until_idle());
    const std::string log = logged();
    EXPECT_NE(
        log.find("] bad request: malformed headers: Connection reset by peer (os error 104)\n"),
        std::string::npos)
        << log;
    const auto first = log.find("] connection error: ");
    ASSERT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("] connection error: ", first + 1), std::string::npos) << log;
    EXPECT_EQ(server.in_flight(), 0u);
    EXPECT_EQ(test::request(server.port(), "GET", "/health").status, 200);
}

}  // namespace
}  // namespace tavrel
#endif
