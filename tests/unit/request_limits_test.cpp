// How the agent protects itself and its answers from requests it will not serve: refusals decided
// on the head, answers that reach a client still sending, and the shared memory budget.
#include <gtest/gtest.h>

#include <future>
#include <string>
#include <thread>

#include "http/memory_budget.h"
#include "platform/socket.h"
#include "support/event_log_fixture.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace tavrel {
namespace {

using test::HttpAnswer;
using test::parse_answer;

std::string post_head(std::uint16_t port, std::size_t length, std::string_view origin,
                      std::string_view route = "/print") {
    return "POST " + std::string(route) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: " + std::string(origin) + "\r\nContent-Type: text/plain\r\n" +
           "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

// A client that has sent only part of its request and keeps the connection open.
struct OpenRequest {
    platform::Socket socket;
    static OpenRequest start(std::uint16_t port, std::string_view bytes) {
        auto socket = platform::connect_to_loopback(port);
        EXPECT_TRUE(socket.has_value());
        if (!socket)
            return {};
        EXPECT_TRUE(
            platform::set_io_timeouts(*socket, std::chrono::seconds(30), std::chrono::seconds(30)));
        EXPECT_TRUE(platform::send_all(*socket, bytes).has_value());
        return {std::move(*socket)};
    }
    HttpAnswer finish(std::string_view rest) {
        (void)platform::send_all(socket, rest);
        std::string received;
        char buffer[16384];
        while (true) {
            auto n = platform::receive_some(socket, buffer);
            if (!n || *n == 0)
                break;
            received.append(buffer, *n);
        }
        return parse_answer(received);
    }
};

using RequestLimits = test::EventLogFixture;

// A foreign page may POST without a preflight; its body is never waited for or read.
TEST_F(RequestLimits, ForeignOriginIsRefusedOnTheHeadAlone) {
    test::TestServer server;
    OpenRequest open = OpenRequest::start(
        server.port(), post_head(server.port(), 1024 * 1024, "https://evil.example"));
    const HttpAnswer refused = open.finish("");
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body,
              "{\"ok\":false,\"error\":\"Origin https://evil.example is not allowed to print.\"}");
    EXPECT_EQ(logged().find("bad request"), std::string::npos) << logged();
}

// The answer to a request refused before its body was read must reach a client that goes on
// sending the body: the agent reads and drops the rest instead of resetting the connection.
TEST_F(RequestLimits, RefusalReachesAClientStillSendingItsBody) {
    test::TestServer server;
    struct Case {
        std::size_t body_bytes;
        std::string origin;
        int status;
        std::string error;
    };
    const Case cases[] = {
        {5 * 1024 * 1024, "http://localhost:3000", 400, "request body is too large"},
        {3 * 1024 * 1024, "https://evil.example", 403,
         "Origin https://evil.example is not allowed to print."},
    };
    for (const Case& c : cases) {
        const std::string bytes =
            post_head(server.port(), c.body_bytes, c.origin) + std::string(c.body_bytes, 'A');
        const HttpAnswer a = parse_answer(test::send_and_receive(server.port(), bytes));
        EXPECT_EQ(a.status, c.status) << c.error;
        EXPECT_EQ(a.body, "{\"ok\":false,\"error\":\"" + c.error + "\"}");
    }
    EXPECT_TRUE(server.wait_until_idle());
}

TEST_F(RequestLimits, ControlCharacterInOriginIsRefusedAndNeverEchoed) {
    test::TestServer server;
    const HttpAnswer a =
        parse_answer(test::send_and_receive(server.port(),
                                            "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                                            "Origin: http://127.0.0.1:1\rX-Injected: yes\r\n\r\n"));
    EXPECT_EQ(a.status, 403);
    EXPECT_FALSE(a.header("Access-Control-Allow-Origin").has_value());
    EXPECT_FALSE(a.header("X-Injected").has_value());
    EXPECT_NE(logged().find("] blocked GET /health from disallowed origin http://127.0.0.1:1\\rX-"
                            "Injected: yes\n"),
              std::string::npos)
        << logged();
}

TEST_F(RequestLimits, BodiesBeyondTheSharedBudgetAre503UntilMemoryIsFree) {
    AgentConfig config;
    config.memory_budget_bytes = 1024 * 1024;
    test::TestServer server(config);
    const std::size_t large = 700 * 1024;
    // Routes that parse nothing, so only the bodies count.
    const auto head = [&] {
        return post_head(server.port(), large, "http://localhost:3000", "/x");
    };
    // Holds 700 KiB of the budget: all but its last bytes have arrived.
    OpenRequest holding = OpenRequest::start(server.port(), head() + std::string(large - 9, ' '));
    // Lets the agent read what arrived and reserve before the second request arrives.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));

    const std::string second = head() + std::string(large, ' ');
    const HttpAnswer busy = parse_answer(test::send_and_receive(server.port(), second));
    EXPECT_EQ(busy.status, 503);
    EXPECT_EQ(busy.body, "{\"ok\":false,\"error\":\"" + std::string(BUSY_MESSAGE) + "\"}");
    EXPECT_EQ(busy.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_NE(logged().find("] refused a request of 716800 bytes: the memory for large requests is "
                            "in use\n"),
              std::string::npos)
        << logged();

    EXPECT_EQ(holding.finish(std::string(9, ' ')).status, 404);
    ASSERT_TRUE(server.wait_until_idle());
    // The first request's reservation has been given back.
    EXPECT_EQ(parse_answer(test::send_and_receive(server.port(), second)).status, 404);
}

TEST(MemoryBudget, ReservationsAddUpAndAreGivenBack) {
    MemoryBudget budget(100);
    {
        auto a = MemoryReservation::try_take(budget, 60);
        ASSERT_TRUE(a.has_value());
        EXPECT_FALSE(MemoryReservation::try_take(budget, 41).has_value());
        auto b = MemoryReservation::try_take(budget, 40);
        ASSERT_TRUE(b.has_value());
        EXPECT_EQ(budget.in_use(), 100u);
        MemoryReservation moved = std::move(*b);
        b.reset();
        EXPECT_EQ(budget.in_use(), 100u);
        moved.release();
        EXPECT_EQ(budget.in_use(), 60u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
    EXPECT_FALSE(MemoryReservation::try_take(budget, 101).has_value());
    EXPECT_TRUE(MemoryReservation::try_take(budget, 100).has_value());
    {
        // A reservation that grows as memory is needed, and gives all of it back.
        MemoryReservation growing = MemoryReservation::empty(budget);
        EXPECT_TRUE(growing.try_grow(70));
        EXPECT_FALSE(growing.try_grow(31));
        EXPECT_EQ(growing.bytes(), 70u);
        EXPECT_TRUE(growing.try_grow(30));
        EXPECT_EQ(budget.in_use(), 100u);
    }
    EXPECT_EQ(budget.in_use(), 0u);
}

}  // namespace
}  // namespace tavrel
