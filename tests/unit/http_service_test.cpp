#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <new>
#include <optional>
#include <thread>

#include "build_settings.h"
#include "crypto/hmac_sha256.h"
#include "event_log/event_log.h"
#include "http/connection_slots.h"
#include "http/memory_budget.h"
#include "http/response_writer.h"
#include "platform/socket.h"
#include "support/event_log_fixture.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace tavrel {
namespace {

using test::HttpAnswer;
using test::parse_answer;
using test::request;

const std::vector<std::string> FIXED_HEADERS = {
    "Cache-Control: no-store",
    "Connection: close",
    "Access-Control-Allow-Methods: GET, POST, OPTIONS",
    "Access-Control-Allow-Headers: content-type, x-tavrel-print-token",
    "Access-Control-Max-Age: 600",
    "Access-Control-Allow-Private-Network: true",
    "Vary: Origin",
};

TEST(ResponseHead, FixedBlockThenOptionalOrigin) {
    const Response r{200, "application/json; charset=utf-8", "{\"ok\":true,\"caf\xC3\xA9\":1}"};
    std::string expected =
        "HTTP/1.1 200 OK\r\nContent-Type: application/json; charset=utf-8\r\n"
        "Content-Length: 21\r\n";
    for (const auto& line : FIXED_HEADERS)
        expected += line + "\r\n";
    EXPECT_EQ(response_head(r, std::nullopt), expected + "\r\n");
    EXPECT_EQ(response_head(r, "http://localhost:3000"),
              expected + "Access-Control-Allow-Origin: http://localhost:3000\r\n\r\n");
    EXPECT_EQ(response_head(r, ""), expected + "Access-Control-Allow-Origin: \r\n\r\n");
}

TEST(ResponseHead, ReasonPhrases) {
    const std::pair<std::uint16_t, const char*> cases[] = {
        {200, "OK"},        {204, "No Content"}, {400, "Bad Request"}, {401, "Unauthorized"},
        {403, "Forbidden"}, {404, "Not Found"},  {502, "Bad Gateway"}, {418, "OK"},
    };
    for (const auto& [status, reason] : cases) {
        const std::string head = response_head(Response{status, "x", ""}, std::nullopt);
        EXPECT_TRUE(head.starts_with("HTTP/1.1 " + std::to_string(status) + " " + reason + "\r\n"))
            << head;
    }
}

TEST(ErrorResponse, BodyIsAlwaysValidJson) {
    const Response r = error_response(400, "bad \"thing\" \\ here\nnext\x1b");
    EXPECT_EQ(r.status, 400);
    EXPECT_EQ(r.content_type, "application/json; charset=utf-8");
    EXPECT_EQ(r.body, "{\"ok\":false,\"error\":\"bad \\\"thing\\\" \\\\ here\\nnext\\u001b\"}");
}

using HttpService = test::EventLogFixture;

TEST_F(HttpService, HealthDocument) {
    test::TestServer server;
    for (const char* path : {"/health", "/health?x=1"}) {
        const HttpAnswer a = request(server.port(), "GET", path);
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.header("Content-Type"), "application/json; charset=utf-8");
        EXPECT_EQ(a.body,
                  std::string("{\"ok\":true,\"name\":\"tavrel-print-agent\",\"version\":\"") +
                      VERSION + "\",\"platform\":\"" + PLATFORM_NAME +
                      "\",\"spoolerReady\":true,\"tokenRequired\":false,\"port\":" +
                      std::to_string(server.port()) +
                      ",\"autostart\":null}");  // nothing recorded it in this process
    }
}

// A page that holds the token asks the agent to prove it knows it before sending it anywhere:
// /health with a challenge is answered without the token, with the HMAC of "<challenge>:<port>".
TEST_F(HttpService, HealthProvesTheTokenToAChallengeWithoutBeingGivenIt) {
    const std::string token = "s3cret-token";
    AgentConfig config;
    config.token = token;
    test::TestServer server(config);
    const std::string port = std::to_string(server.port());
    const std::string health =
        std::string("{\"ok\":true,\"name\":\"tavrel-print-agent\",\"version\":\"") + VERSION +
        "\",\"platform\":\"" + PLATFORM_NAME +
        "\",\"spoolerReady\":true,\"tokenRequired\":true,\"port\":" + port + ",\"autostart\":null";
    const auto proof_of = [&](const std::string& challenge) {
        const std::string message = challenge + ":" + port;
        return to_hex(portable_hmac_sha256(
            std::span(reinterpret_cast<const std::uint8_t*>(token.data()), token.size()),
            std::span(reinterpret_cast<const std::uint8_t*>(message.data()), message.size())));
    };
    const std::string challenges[] = {"0123456789abcdef0123456789ABCDEF", "AAAAAAAAAAAAAAA-_x",
                                      std::string(128, 'z')};
    for (const auto& challenge : challenges) {
        const HttpAnswer proved = request(server.port(), "GET", "/health?challenge=" + challenge,
                                          {{"Origin", "http://localhost:3000"}});
        EXPECT_EQ(proved.status, 200) << challenge;
        EXPECT_EQ(proved.body, health + ",\"proof\":\"" + proof_of(challenge) + "\"}");
        // With the token too, the same proof.
        const HttpAnswer with_token =
            request(server.port(), "GET", "/health?challenge=" + challenge,
                    {{"X-Tavrel-Print-Token", token}});
        EXPECT_EQ(with_token.body, proved.body);
    }
    // Without a usable challenge the token is needed as before, and nothing is proved.
    for (const std::string& path : {std::string("/health"), std::string("/health?challenge="),
                                    std::string("/health?challenge=0123456789abcde"),
                                    std::string("/health?challenge=") + std::string(129, 'z'),
                                    std::string("/health?challenge=0123456789abcdef.0123"),
                                    std::string("/printers?challenge=0123456789abcdef0123")}) {
        const HttpAnswer refused = request(server.port(), "GET", path);
        EXPECT_EQ(refused.status, 401) << path;
        EXPECT_EQ(refused.body.find("proof"), std::string::npos) << path;
    }
    // An agent without a token has nothing to prove: its usual answer.
    test::TestServer open_agent;
    const HttpAnswer open_answer =
        request(open_agent.port(), "GET", "/health?challenge=0123456789abcdef0123");
    EXPECT_EQ(open_answer.status, 200);
    EXPECT_EQ(open_answer.body.find("proof"), std::string::npos) << open_answer.body;
}

TEST_F(HttpService, HealthNamesTheSessionAsItsPlatformDoes) {
    struct Case {
        platform::OwnSession session;
        std::string member;
    };
    const Case cases[] = {
        {{1000, "anna", false}, "\"session\":\"anna\""},
        {{7, "7", true}, "\"session\":7"},
        {{1001, "o\"brien\\x", false}, "\"session\":\"o\\\"brien\\\\x\""},
    };
    for (const auto& c : cases) {
        AgentConfig config;
        config.session = c.session;
        config.owner_lookup = [&](const platform::Socket&) {
            return platform::OwnerLookupResult(c.session.key);
        };
        test::TestServer server(config);
        const HttpAnswer a = request(server.port(), "GET", "/health");
        EXPECT_EQ(a.status, 200);
        EXPECT_NE(a.body.find(",\"port\":" + std::to_string(server.port()) + "," + c.member +
                              ",\"autostart\":"),
                  std::string::npos)
            << a.body;
    }
}

TEST_F(HttpService, EveryAnswerCarriesTheFixedHeadersInOrder) {
    test::TestServer server;
    const HttpAnswer a =
        request(server.port(), "GET", "/nowhere", {{"Origin", "http://localhost:3000"}});
    ASSERT_EQ(a.header_lines.size(), 10u);
    EXPECT_EQ(a.header_lines[0], "Content-Type: application/json; charset=utf-8");
    EXPECT_EQ(a.header_lines[1], "Content-Length: " + std::to_string(a.body.size()));
    for (std::size_t i = 0; i < FIXED_HEADERS.size(); ++i) {
        EXPECT_EQ(a.header_lines[2 + i], FIXED_HEADERS[i]);
    }
    EXPECT_EQ(a.header_lines[9], "Access-Control-Allow-Origin: http://localhost:3000");
}

TEST_F(HttpService, UnknownRoutesAre404WithMethodAndRoute) {
    test::TestServer server;
    const std::tuple<const char*, const char*, const char*> cases[] = {
        {"GET", "/health/", "Unknown route GET /health/"},
        {"GET", "/HEALTH?x=1", "Unknown route GET /HEALTH"},
        {"HEAD", "/", "Unknown route HEAD /"},
        {"GET", "/print", "Unknown route GET /print"},
        {"POST", "/health", "Unknown route POST /health"},
        {"delete", "/printers", "Unknown route DELETE /printers"},
    };
    for (const auto& [method, path, message] : cases) {
        const HttpAnswer a = request(server.port(), method, path);
        EXPECT_EQ(a.status, 404) << method << " " << path;
        EXPECT_EQ(a.body, std::string("{\"ok\":false,\"error\":\"") + message + "\"}");
    }
    EXPECT_EQ(logged().find("Unknown route"), std::string::npos);
}

TEST_F(HttpService, LowerCaseMethodIsRoutedLikeUpperCase) {
    test::TestServer server;
    const HttpAnswer a =
        parse_answer(test::send_and_receive(server.port(), "get /health HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(a.status, 200);
}

TEST_F(HttpService, PreflightAndRefusals) {
    test::TestServer server;
    const HttpAnswer preflight = request(
        server.port(), "OPTIONS", "/print",
        {{"Origin", "https://app.tavrelpos.com"}, {"Access-Control-Request-Method", "POST"}});
    EXPECT_EQ(preflight.status, 204);
    EXPECT_EQ(preflight.body, "");
    EXPECT_EQ(preflight.header("Content-Length"), "0");
    EXPECT_EQ(preflight.header("Content-Type"), "application/json; charset=utf-8");
    EXPECT_EQ(preflight.header("Access-Control-Allow-Origin"), "https://app.tavrelpos.com");

    const HttpAnswer refused =
        request(server.port(), "GET", "/health", {{"Origin", "https://evil.example"}});
    EXPECT_EQ(refused.status, 403);
    EXPECT_FALSE(refused.header("Access-Control-Allow-Origin").has_value());
    EXPECT_EQ(refused.header_lines.size(), 9u);
    EXPECT_NE(logged().find("] blocked GET /health from disallowed origin https://evil.example\n"),
              std::string::npos);
}

TEST_F(HttpService, TokenGuardsEveryRouteButPreflight) {
    test::TestServer server(AgentConfig{"s3cret", {}, 0});
    const auto origin = std::make_pair(std::string("Origin"), std::string("http://localhost:3000"));
    EXPECT_EQ(request(server.port(), "GET", "/health", {origin}).status, 401);
    EXPECT_EQ(request(server.port(), "GET", "/nowhere").status, 401);
    EXPECT_EQ(request(server.port(), "GET", "/").status, 401);
    EXPECT_EQ(request(server.port(), "OPTIONS", "/health", {origin}).status, 204);
    const HttpAnswer unauthorized = request(server.port(), "GET", "/printers", {origin});
    EXPECT_EQ(unauthorized.header("Access-Control-Allow-Origin"), "http://localhost:3000");

    const HttpAnswer health =
        request(server.port(), "GET", "/health", {origin, {"X-Tavrel-Print-Token", " s3cret "}});
    EXPECT_EQ(health.status, 200);
    EXPECT_NE(health.body.find("\"tokenRequired\":true"), std::string::npos);

    const HttpAnswer page = request(server.port(), "GET", "/?token=s3cret");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.header("Content-Type"), "text/html; charset=utf-8");
    EXPECT_NE(page.body.find(">Required<"), std::string::npos);
    EXPECT_EQ(page.body.find("s3cret"), std::string::npos) << "the page must never show the token";
}

TEST_F(HttpService, StatusPageFillsEveryPlaceholder) {
    test::TestServer server;
    const HttpAnswer page = request(server.port(), "GET", "/");
    EXPECT_EQ(page.status, 200);
    EXPECT_EQ(page.body.find("{{"), std::string::npos);
    EXPECT_NE(page.body.find("<title>Tavrel Print Agent</title>"), std::string::npos);
    EXPECT_NE(page.body.find("v" + std::string(VERSION)), std::string::npos);
    EXPECT_NE(page.body.find("127.0.0.1:" + std::to_string(server.port())), std::string::npos);
    EXPECT_NE(page.body.find(">Not required<"), std::string::npos);
    EXPECT_NE(
        page.body.find("This agent runs in the background. Closing this page does not stop it."),
        std::string::npos);
}

// An agent in a terminal window ends with that window: the page says so instead of "in the
// background".
TEST_F(HttpService, StatusPageSaysWhetherATerminalHoldsTheAgent) {
    const std::string background =
        "This agent runs in the background. Closing this page does not stop it.";
    const std::string terminal =
        "This agent runs in a terminal window: closing that window stops "
        "it. Closing this page does not stop it.";
    for (const bool in_terminal : {false, true}) {
        AgentConfig config;
        config.in_terminal = in_terminal;
        test::TestServer server(config);
        const std::string page = request(server.port(), "GET", "/").body;
        EXPECT_EQ(page.find(background) != std::string::npos, !in_terminal) << in_terminal;
        EXPECT_EQ(page.find(terminal) != std::string::npos, in_terminal) << in_terminal;
    }
}

TEST_F(HttpService, ForeignHostHeaderIsRefused) {
    test::TestServer server;
    const HttpAnswer a = parse_answer(test::send_and_receive(
        server.port(),
        "GET /health HTTP/1.1\r\nHost: rebound.example\r\nOrigin: http://localhost:3000\r\n\r\n"));
    EXPECT_EQ(a.status, 403);
    EXPECT_EQ(a.body, "{\"ok\":false,\"error\":\"Host rebound.example is not allowed.\"}");
    EXPECT_FALSE(a.header("Access-Control-Allow-Origin").has_value());
    EXPECT_NE(logged().find("] blocked GET /health for host rebound.example\n"), std::string::npos);

    const HttpAnswer no_host =
        parse_answer(test::send_and_receive(server.port(), "GET /health HTTP/1.0\r\n\r\n"));
    EXPECT_EQ(no_host.status, 200);
}

TEST_F(HttpService, UnreadableRequestIs400AndLogged) {
    test::TestServer server;
    const HttpAnswer a = parse_answer(
        test::send_and_receive(server.port(),
                               "POST /print HTTP/1.1\r\nOrigin: "
                               "http://localhost:3000\r\nContent-Length: 4194305\r\n\r\n"));
    EXPECT_EQ(a.status, 400);
    EXPECT_EQ(a.body, "{\"ok\":false,\"error\":\"request body is too large\"}");
    // The head was read, so the allowed page may read the reason; a foreign one may not.
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    const HttpAnswer foreign = parse_answer(
        test::send_and_receive(server.port(),
                               "POST /print HTTP/1.1\r\nOrigin: "
                               "https://evil.example\r\nContent-Length: 4194305\r\n\r\n"));
    EXPECT_EQ(foreign.status, 400);
    EXPECT_FALSE(foreign.header("Access-Control-Allow-Origin").has_value());
    // Without a complete head nothing is known about the page.
    const HttpAnswer headless = parse_answer(test::send_and_receive(
        server.port(), "POST /print HTTP/1.1\r\nOrigin: http://localhost:3000\r\nX: \xFF\r\n\r\n"));
    EXPECT_EQ(headless.status, 400);
    EXPECT_FALSE(headless.header("Access-Control-Allow-Origin").has_value());

    (void)test::send_and_receive(server.port(), "", true);
    ASSERT_TRUE(server.wait_until_idle());
    EXPECT_NE(logged().find("] bad request: request body is too large\n"), std::string::npos);
    EXPECT_NE(logged().find("] bad request: empty request\n"), std::string::npos);
}

TEST_F(HttpService, PrintersAnswerIsAJsonList) {
    const char* queue = std::getenv("TAVREL_TEST_PRINTER");
    if (queue == nullptr) {
        GTEST_SKIP() << "TAVREL_TEST_PRINTER names no CUPS queue (scripts/test-all.sh sets one up)";
    }
    test::TestServer server;
    const HttpAnswer a = request(server.port(), "GET", "/printers");
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_TRUE(a.body.starts_with("{\"ok\":true,\"printers\":[")) << a.body;
    EXPECT_TRUE(a.body.ends_with("]}")) << a.body;
    EXPECT_NE(a.body.find(std::string("\"") + queue + "\""), std::string::npos) << a.body;
}

// The busy answer a connection without a thread of its own gets from the accepting thread.
void expect_busy(const HttpAnswer& answer, const std::optional<std::string>& allow_origin) {
    EXPECT_EQ(answer.status, 503);
    EXPECT_EQ(answer.body, "{\"ok\":false,\"error\":\"" + std::string(BUSY_MESSAGE) + "\"}");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), allow_origin);
    EXPECT_EQ(answer.header("Content-Length"), std::to_string(answer.body.size()));
}

// Waits (bounded) until the server has exactly `count` connections in flight.
bool in_flight_reaches(const test::TestServer& server, std::size_t count) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (server.in_flight() != count && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return server.in_flight() == count;
}

// Connections that have sent nothing take the slots they may; the rest of the 64 go to clients
// that have begun their request (and never end it); the 65th is answered busy at once; the slots
// come back.
TEST_F(HttpService, SixtyFourConnectionsAtMost) {
    test::TestServer server;
    for (int round = 0; round < 2; ++round) {
        // The last answer of the round before is out before its connection gives its slot back.
        ASSERT_TRUE(server.wait_until_idle());
        std::vector<platform::Socket> silent;
        for (std::size_t i = 0; i < MAX_IN_FLIGHT; ++i) {
            auto client = platform::connect_to_loopback(server.port());
            ASSERT_TRUE(client.has_value());
            if (i >= WAITING_SLOTS) {
                ASSERT_TRUE(
                    platform::send_all(*client, std::string_view("GET /health HTTP/1.1\r\n")));
            }
            silent.push_back(std::move(*client));
        }
        ASSERT_TRUE(in_flight_reaches(server, 64)) << server.in_flight();

        // The 65th is answered busy by the accepting thread, without a slot of its own; an
        // allowed page may read the answer, a foreign one may not.
        expect_busy(
            parse_answer(test::send_and_receive(
                server.port(), "GET /health HTTP/1.1\r\nOrigin: http://localhost:3000\r\n\r\n")),
            "http://localhost:3000");
        expect_busy(
            parse_answer(test::send_and_receive(
                server.port(), "GET /health HTTP/1.1\r\nOrigin: https://evil.example\r\n\r\n")),
            std::nullopt);
        EXPECT_EQ(server.in_flight(), 64u);

        silent.clear();
        ASSERT_TRUE(server.wait_until_idle());
        EXPECT_EQ(server.in_flight(), 0u);
        EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
    }
    EXPECT_EQ(test::count_logged(logged(), "] refused a connection: too many in flight"), 4u);
}

// A local program of this user that opens connections and sends nothing (reopening those the agent
// closes) cannot take every slot: past the slots for connections without a request, such a
// connection is answered busy, and pages, which send their request at once, are still served.
TEST_F(HttpService, ConnectionsThatSendNothingLeaveSlotsForPages) {
    test::TestServer server;
    std::vector<platform::Socket> silent;
    for (std::size_t i = 0; i < MAX_IN_FLIGHT; ++i) {
        auto client = platform::connect_to_loopback(server.port());
        ASSERT_TRUE(client.has_value());
        silent.push_back(std::move(*client));
    }
    ASSERT_TRUE(in_flight_reaches(server, WAITING_SLOTS)) << server.in_flight();
    // The ones beyond are answered busy and closed; the others still wait for their request.
    const auto answered = [&] {
        std::size_t count = 0;
        for (const auto& client : silent) {
            const auto readable = platform::wait_readable(client, std::chrono::milliseconds(0));
            count += readable && *readable;
        }
        return count;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (answered() < MAX_IN_FLIGHT - WAITING_SLOTS &&
           std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::size_t busy = 0;
    for (const auto& client : silent) {
        const auto readable = platform::wait_readable(client, std::chrono::milliseconds(0));
        ASSERT_TRUE(readable.has_value());
        if (!*readable)
            continue;
        std::string received;
        char buffer[4096];
        for (;;) {
            auto got = platform::receive_some(client, buffer);
            if (!got || *got == 0)
                break;
            received.append(buffer, *got);
        }
        expect_busy(parse_answer(received), std::nullopt);
        ++busy;
    }
    EXPECT_EQ(busy, MAX_IN_FLIGHT - WAITING_SLOTS);

    for (int i = 0; i < 3; ++i) {
        const HttpAnswer health =
            request(server.port(), "GET", "/health", {{"Origin", "http://localhost:3000"}});
        EXPECT_EQ(health.status, 200) << health.body;
        EXPECT_EQ(health.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    }
    // The pages' slots come back (just after their answers); the silent ones still hold theirs.
    EXPECT_TRUE(in_flight_reaches(server, WAITING_SLOTS)) << server.in_flight();
    EXPECT_EQ(test::count_logged(logged(), "] refused a connection that sent no request: " +
                                               std::to_string(WAITING_SLOTS) +
                                               " connections are waiting for theirs"),
              MAX_IN_FLIGHT - WAITING_SLOTS);
    EXPECT_EQ(test::count_logged(logged(), "] refused a connection: too many in flight"), 0u);
    silent.clear();
    EXPECT_TRUE(server.wait_until_idle());
    // The closed connections' lines are folded into a repeat count that the next different line
    // writes: that line comes now, so that the count lands in this test's log.
    EXPECT_EQ(request(server.port(), "GET", "/health", {{"Origin", "https://evil.example"}}).status,
              403);
}

std::expected<void, std::string> out_of_memory(std::function<void()>, std::size_t) {
    throw std::bad_alloc();
}

// When memory for a connection's thread runs out, the page is answered busy by the accepting
// thread instead of being dropped (or the agent ending), and its slot is free again.
TEST_F(HttpService, AConnectionWithoutMemoryForAThreadIsAnsweredBusy) {
    test::TestServer server({}, out_of_memory);
    for (int i = 0; i < 3; ++i) {
        expect_busy(parse_answer(test::send_and_receive(
                        server.port(),
                        "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
                        "http://localhost:3000\r\nContent-Length: 2\r\n\r\n{}")),
                    "http://localhost:3000");
        expect_busy(request(server.port(), "GET", "/health"), std::nullopt);
    }
    EXPECT_EQ(server.in_flight(), 0u);
}

}  // namespace
}  // namespace tavrel
