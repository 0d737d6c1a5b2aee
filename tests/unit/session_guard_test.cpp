// Which session a connection belongs to, and what the agent does with it: the pure decisions by
// tables, the agent's real accept loop over loopback with the owner lookup as a seam, and the
// platform's real lookup for this process's own connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <string>
#include <thread>

#include "http/session_guard.h"
#include "platform/connection_owner.h"
#include "support/http_client.h"
#include "support/loopback_pair.h"
#include "support/test_server.h"
#ifndef _WIN32
#include <unistd.h>

#include "support/tcp_sink.h"
#endif

namespace tavrel {
namespace {

using platform::SessionKey;
using platform::TcpEndpoint;
using platform::TcpOwnerRow;
using test::HttpAnswer;
using test::request;
using Lookup = std::expected<SessionKey, std::string>;

constexpr std::string_view OTHER_SESSION_BODY =
    "{\"ok\":false,\"error\":\"This print agent belongs to another user's "
    "session.\",\"otherSession\":true}";

TEST(SessionVerdict, OnlyAPositivelyForeignClientIsRefused) {
    struct Case {
        Lookup client;
        std::optional<SessionKey> own;
        ConnectionVerdict expected;
    };
    const Case cases[] = {
        {Lookup(1000), 1000, ConnectionVerdict::serve},
        {Lookup(0), 0, ConnectionVerdict::serve},
        {Lookup(1001), 1000, ConnectionVerdict::other_session},
        {Lookup(0), 1000, ConnectionVerdict::other_session},
        {Lookup(1000), 0, ConnectionVerdict::other_session},
        {std::unexpected(std::string("lookup failed")), 1000, ConnectionVerdict::serve},
        {Lookup(1001), std::nullopt, ConnectionVerdict::serve},
        {std::unexpected(std::string("lookup failed")), std::nullopt, ConnectionVerdict::serve},
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(judge_connection(cases[i].client, cases[i].own), cases[i].expected)
            << "case " << i;
    }
}

TEST(SessionVerdict, ClientProcessMatchesBothEndsOfTheClientsRow) {
    constexpr std::uint32_t LOOPBACK = 0x7F000001;
    const TcpEndpoint agent{LOOPBACK, 17777};
    const TcpEndpoint client{LOOPBACK, 50123};
    // The agent's own accepted socket (local and remote swapped) must never be taken for the
    // client's, nor a row that matches on one port only.
    const TcpOwnerRow agent_side{agent, client, 900};
    const TcpOwnerRow listening{{LOOPBACK, 17777}, {0, 0}, 900};
    const TcpOwnerRow same_port_other_agent{client, {LOOPBACK, 17778}, 300};
    const TcpOwnerRow other_address{{0x7F000002, 50123}, agent, 301};
    const TcpOwnerRow the_client{client, agent, 1234};
    struct Case {
        std::vector<TcpOwnerRow> rows;
        std::optional<std::uint32_t> expected;
    };
    const Case cases[] = {
        {{listening, agent_side, the_client}, 1234},
        {{the_client, agent_side, same_port_other_agent, other_address}, 1234},
        {{listening, agent_side, same_port_other_agent, other_address}, std::nullopt},
        {{}, std::nullopt},
        {{the_client, the_client}, 1234},
        {{the_client, {client, agent, 777}}, std::nullopt},  // two owners: cannot tell
        {{{client, agent, 0}}, std::nullopt},                // the idle process: owner gone
        {{{client, agent, 4}}, std::nullopt},                // System
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(platform::client_process(cases[i].rows, client, agent), cases[i].expected)
            << "case " << i;
    }
}

TEST(SessionVerdict, OtherUserSessionsIgnoreServicesListenersAndOwnSession) {
    using platform::SessionEntry;
    struct Case {
        std::vector<SessionEntry> sessions;
        bool expected;
    };
    const Case cases[] = {
        {{}, false},
        {{{0, true}, {1, true}}, false},                  // services and this session
        {{{0, true}, {1, true}, {65536, false}}, false},  // plus the RDP listener
        {{{0, true}, {1, true}, {2, true}}, true},        // a second user
        {{{0, true}, {1, true}, {3, false}, {4, true}}, true},
        {{{0, true}, {2, true}}, true},  // this session not listed
    };
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        EXPECT_EQ(platform::other_user_sessions(cases[i].sessions, 1), cases[i].expected)
            << "case " << i;
    }
}

TEST(SessionVerdict, LogLimiterLetsOneMessageThroughPerInterval) {
    LogLimiter limiter(std::chrono::minutes(1));
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(100));
    EXPECT_TRUE(limiter.allow(start));
    EXPECT_FALSE(limiter.allow(start));
    EXPECT_FALSE(limiter.allow(start + std::chrono::seconds(59)));
    EXPECT_TRUE(limiter.allow(start + std::chrono::seconds(60)));
    EXPECT_FALSE(limiter.allow(start + std::chrono::seconds(61)));
    EXPECT_TRUE(limiter.allow(start + std::chrono::minutes(5)));

    // Many threads at one moment: exactly one wins.
    LogLimiter shared(std::chrono::minutes(1));
    std::atomic<int> allowed{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 1000; ++i)
                allowed += shared.allow(start) ? 1 : 0;
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(allowed.load(), 1);
}

AgentConfig config_with_lookup(SessionKey own, Lookup (*lookup)(const platform::Socket&)) {
    AgentConfig config;
    config.session = platform::OwnSession{own, "till", false};
    config.owner_lookup = lookup;
    return config;
}

TEST(SessionGuard, AnotherSessionsRequestsAreRefusedReadablyByAnAllowedPage) {
    test::TestServer server(
        config_with_lookup(1000, [](const platform::Socket&) { return Lookup(1001); }));
    struct Case {
        std::string method;
        std::string path;
        std::vector<std::pair<std::string, std::string>> headers;
        std::optional<std::string> allow_origin;
    };
    const Case cases[] = {
        {"GET", "/health", {{"Origin", "http://localhost:3000"}}, "http://localhost:3000"},
        {"GET", "/health", {}, std::nullopt},
        {"GET", "/printers", {{"Origin", "https://evil.example"}}, std::nullopt},
        {"OPTIONS", "/print", {{"Origin", "http://localhost:3000"}}, "http://localhost:3000"},
        {"GET", "/", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const HttpAnswer a = request(server.port(), c.method, c.path, c.headers);
        EXPECT_EQ(a.status, 403) << c.method << " " << c.path;
        EXPECT_EQ(a.body, OTHER_SESSION_BODY);
        EXPECT_EQ(a.header("Access-Control-Allow-Origin"), c.allow_origin)
            << c.method << " " << c.path;
        EXPECT_EQ(a.header("Access-Control-Allow-Private-Network"), "true");
    }
}

TEST(SessionGuard, OwnSessionAndFailedLookupsAreServed) {
    const std::pair<const char*, Lookup (*)(const platform::Socket&)> cases[] = {
        {"own session", [](const platform::Socket&) { return Lookup(1000); }},
        {"lookup failed",
         [](const platform::Socket&) -> Lookup { return std::unexpected(std::string("refused")); }},
    };
    for (const auto& [name, lookup] : cases) {
        test::TestServer server(config_with_lookup(1000, lookup));
        const HttpAnswer a = request(server.port(), "GET", "/health");
        EXPECT_EQ(a.status, 200) << name;
        EXPECT_NE(a.body.find("\"ok\":true"), std::string::npos) << name << ": " << a.body;
    }
}

#ifndef _WIN32
TEST(SessionGuard, AnotherSessionsPrintJobNeverReachesThePrinter) {
    test::TcpSink sink;
    ASSERT_TRUE(sink.listening()) << sink.error();
    const std::string job =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink.port()) +
        "},\"data\":[27,64,72,105]}";
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Origin", "http://localhost:3000"}, {"Content-Type", "application/json"}};
    {
        test::TestServer foreign(
            config_with_lookup(1000, [](const platform::Socket&) { return Lookup(1001); }));
        const HttpAnswer refused = request(foreign.port(), "POST", "/print", headers, job);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, OTHER_SESSION_BODY);
    }
    {
        test::TestServer own(
            config_with_lookup(1000, [](const platform::Socket&) { return Lookup(1000); }));
        const HttpAnswer printed = request(own.port(), "POST", "/print", headers, job);
        EXPECT_EQ(printed.status, 200) << printed.body;
    }
    // Only the own session's job arrived.
    const auto jobs = sink.wait_for_jobs(2, std::chrono::milliseconds(500));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], std::string("\x1b@Hi"));
}

TEST(ConnectionOwner, TheKernelNamesThisProcessesUserForItsOwnConnection) {
    auto pair = test::connect_over_loopback();
    ASSERT_TRUE(pair) << pair.error();
    const auto owner = platform::connection_owner(pair->server);
    ASSERT_TRUE(owner) << owner.error();
    EXPECT_EQ(*owner, static_cast<SessionKey>(::geteuid()));
    const auto own = platform::own_session();
    ASSERT_TRUE(own);
    EXPECT_EQ(own->key, static_cast<SessionKey>(::geteuid()));
    EXPECT_FALSE(own->label.empty());
    EXPECT_FALSE(own->label_is_number);

    // A socket that is not a TCP connection cannot be looked up: an error, never a user.
    EXPECT_FALSE(platform::connection_owner(pair->listener));
}
TEST(ConnectionOwner, ConcurrentLookupsEachGetTheirOwnAnswer) {
    // More threads than the lookup keeps netlink sockets, each with connections of its own: an
    // answer meant for another thread's question would name the wrong connection.
    platform::start_sockets();
    auto listener = platform::listen_on_loopback(0, 64);
    ASSERT_TRUE(listener);
    const auto port = platform::local_port(*listener);
    constexpr int THREADS = 8;
    constexpr int ROUNDS = 50;
    std::vector<std::pair<platform::Socket, platform::Socket>> pairs;
    for (int i = 0; i < THREADS; ++i) {
        auto client = platform::connect_to_loopback(port);
        ASSERT_TRUE(client);
        auto accepted = platform::accept_connection(*listener);
        ASSERT_TRUE(accepted);
        pairs.emplace_back(std::move(*client), std::move(*accepted));
    }
    std::atomic<int> right{0};
    std::vector<std::string> errors(THREADS);
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < ROUNDS; ++round) {
                const auto owner = platform::connection_owner(pairs[t].second);
                if (owner && *owner == static_cast<SessionKey>(::geteuid()))
                    ++right;
                else if (!owner)
                    errors[t] = owner.error();
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(right.load(), THREADS * ROUNDS);
    for (const auto& error : errors)
        EXPECT_EQ(error, "");
}
#endif

}  // namespace
}  // namespace tavrel
