// Which session a connection belongs to, and what the agent does with it: the pure decisions by
// tables, the agent's real accept loop over loopback with the owner lookup as a seam, and the
// platform's real lookup for this process's own connections.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <thread>

#include "http/connection_slots.h"
#include "http/session_guard.h"
#include "platform/connection_owner.h"
#include "support/http_client.h"
#include "support/loopback_pair.h"
#include "support/test_server.h"
#ifndef _WIN32
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include "support/event_log_fixture.h"
#include "support/tcp_sink.h"
#endif

namespace tavrel {
namespace {

using platform::SessionKey;
using platform::TcpEndpoint;
using platform::TcpOwnerRow;
using test::HttpAnswer;
using test::request;
using Lookup = platform::OwnerLookupResult;
using platform::OwnerLookupError;
using platform::OwnerUnknown;

Lookup unknown(OwnerUnknown reason) {
    return std::unexpected(OwnerLookupError{reason, "lookup failed"});
}

constexpr std::string_view OTHER_SESSION_BODY =
    "{\"ok\":false,\"error\":\"This print agent belongs to another user's "
    "session.\",\"otherSession\":true}";

TEST(SessionVerdict, AForeignClientAndOneAlreadyGoneAreRefused) {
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
        {unknown(OwnerUnknown::cannot_ask), 1000, ConnectionVerdict::serve},
        {Lookup(1001), std::nullopt, ConnectionVerdict::serve},
        {unknown(OwnerUnknown::cannot_ask), std::nullopt, ConnectionVerdict::serve},
        // A closed client end says nothing about whose it was: never served.
        {unknown(OwnerUnknown::client_gone), 1000, ConnectionVerdict::client_gone},
        {unknown(OwnerUnknown::client_gone), std::nullopt, ConnectionVerdict::client_gone},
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
    using platform::ClientEnd;
    using platform::TcpRowState;
    using Kind = ClientEnd::Kind;
    const ClientEnd owned_by_client{Kind::process, 1234};
    const ClientEnd gone{Kind::gone, 0};
    const ClientEnd unknown_owner{Kind::unknown, 0};
    struct Case {
        std::vector<TcpOwnerRow> rows;
        ClientEnd expected;
    };
    const Case cases[] = {
        {{listening, agent_side, the_client}, owned_by_client},
        {{the_client, agent_side, same_port_other_agent, other_address}, owned_by_client},
        {{listening, agent_side, same_port_other_agent, other_address}, gone},
        {{}, gone},
        {{the_client, the_client}, owned_by_client},
        {{the_client, {client, agent, 777}}, unknown_owner},  // two owners: cannot tell
        {{{client, agent, 0}}, unknown_owner},                // open, no process named
        {{{client, agent, 4}}, unknown_owner},                // System
        // Closed ends: waiting out TIME_WAIT (whoever the table names), or closing after their
        // process ended.
        {{{client, agent, 0, TcpRowState::time_wait}}, gone},
        {{{client, agent, 1234, TcpRowState::time_wait}}, gone},
        {{{client, agent, 0, TcpRowState::closing}}, gone},
        {{{client, agent, 4, TcpRowState::closing}, agent_side}, gone},
        // A live process that has half-closed still owns its end.
        {{{client, agent, 1234, TcpRowState::closing}}, owned_by_client},
        {{{client, agent, 0, TcpRowState::time_wait}, the_client}, owned_by_client},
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
         [](const platform::Socket&) { return unknown(OwnerUnknown::cannot_ask); }},
    };
    for (const auto& [name, lookup] : cases) {
        test::TestServer server(config_with_lookup(1000, lookup));
        const HttpAnswer a = request(server.port(), "GET", "/health");
        EXPECT_EQ(a.status, 200) << name;
        EXPECT_NE(a.body.find("\"ok\":true"), std::string::npos) << name << ": " << a.body;
    }
}

TEST(SessionVerdict, ASessionsListenerIsItsLowestLoopbackPortInTheRange) {
    using platform::ListenerRow;
    constexpr std::uint32_t LOOPBACK = 0x7F000001;
    const platform::PortRange range{17777, 17876};
    struct Case {
        const char* name;
        std::vector<ListenerRow> rows;
        std::optional<std::uint16_t> expected;
    };
    const Case cases[] = {
        {"none", {}, std::nullopt},
        {"own", {{{LOOPBACK, 17800}, 1001}}, 17800},
        {"another user's only", {{{LOOPBACK, 17800}, 1002}}, std::nullopt},
        {"among others'",
         {{{LOOPBACK, 17777}, 1000}, {{LOOPBACK, 17778}, 1002}, {{LOOPBACK, 17779}, 1001}},
         17779},
        {"the lowest of two", {{{LOOPBACK, 17850}, 1001}, {{LOOPBACK, 17790}, 1001}}, 17790},
        {"first and last ports", {{{LOOPBACK, 17876}, 1001}}, 17876},
        {"first port", {{{LOOPBACK, 17777}, 1001}}, 17777},
        {"below the range", {{{LOOPBACK, 17776}, 1001}}, std::nullopt},
        {"above the range", {{{LOOPBACK, 17877}, 1001}}, std::nullopt},
        // Not where a page connects: every address, or another loopback address.
        {"any address", {{{0, 17800}, 1001}}, std::nullopt},
        {"127.0.0.2", {{{0x7F000002, 17800}, 1001}}, std::nullopt},
    };
    for (const auto& c : cases)
        EXPECT_EQ(platform::session_listener_port(c.rows, 1001, range), c.expected) << c.name;
}

// A refused page is told where its own agent listens, and only when that is known; the system is
// asked once per session and second however many refusals there are.
TEST(SessionGuard, ARefusalNamesThePortOfTheCallersOwnAgent) {
    static std::atomic<int> asked{0};
    static std::atomic<SessionKey> asked_for{0};
    asked = 0;
    AgentConfig config =
        config_with_lookup(1000, [](const platform::Socket&) { return Lookup(1001); });
    config.session_ports = {17777, 17876};
    config.agent_port_lookup =
        [](SessionKey client,
           platform::PortRange range) -> std::expected<std::optional<std::uint16_t>, std::string> {
        ++asked;
        asked_for = client;
        if (range.first != 17777 || range.last != 17876)
            return std::unexpected(std::string("wrong range"));
        return std::optional<std::uint16_t>(17801);
    };
    test::TestServer server(config);
    for (int i = 0; i < 5; ++i) {
        const HttpAnswer a = request(server.port(), "GET", "/health?challenge=0123456789abcdef");
        EXPECT_EQ(a.status, 403);
        EXPECT_EQ(a.body,
                  "{\"ok\":false,\"error\":\"This print agent belongs to another user's "
                  "session.\",\"otherSession\":true,\"agentPort\":17801}");
    }
    // Once, or again after a second on a slow machine (AgentPortMemory's own test counts exactly).
    EXPECT_GE(asked.load(), 1);
    EXPECT_LT(asked.load(), 5);
    EXPECT_EQ(asked_for.load(), 1001U);

    // Unknown, or the system cannot be asked: the refusal as it always was.
    using Found = std::expected<std::optional<std::uint16_t>, std::string>;
    const std::pair<const char*, Found (*)(SessionKey, platform::PortRange)> unknowns[] = {
        {"no listener", [](SessionKey, platform::PortRange) { return Found(std::nullopt); }},
        {"cannot ask",
         [](SessionKey, platform::PortRange) { return Found(std::unexpected(std::string("no"))); }},
    };
    for (const auto& [name, lookup] : unknowns) {
        config.agent_port_lookup = lookup;
        test::TestServer quiet(config);
        const HttpAnswer a = request(quiet.port(), "GET", "/health");
        EXPECT_EQ(a.status, 403) << name;
        EXPECT_EQ(a.body, OTHER_SESSION_BODY) << name;
    }

    // Served connections never cost a look at the table.
    asked = 0;
    config = config_with_lookup(1000, [](const platform::Socket&) { return Lookup(1000); });
    config.session_ports = {17777, 17876};
    config.agent_port_lookup = [](SessionKey, platform::PortRange) {
        ++asked;
        return Found(std::nullopt);
    };
    test::TestServer own(config);
    EXPECT_EQ(request(own.port(), "GET", "/health").status, 200);
    EXPECT_EQ(asked.load(), 0);
}

TEST(SessionGuard, AgentPortMemoryKeepsAnAnswerPerSessionForASecond) {
    AgentPortMemory memory;
    std::map<SessionKey, int> asked;
    const AgentPortLookup lookup =
        [&](SessionKey client,
            platform::PortRange) -> std::expected<std::optional<std::uint16_t>, std::string> {
        ++asked[client];
        if (client == 7)
            return std::unexpected(std::string("cannot ask"));
        return std::optional<std::uint16_t>(static_cast<std::uint16_t>(18000 + client));
    };
    const platform::PortRange range{17777, 17876};
    const auto start = std::chrono::steady_clock::time_point(std::chrono::hours(5));
    EXPECT_EQ(memory.port_for(1, range, lookup, start), 18001);
    EXPECT_EQ(memory.port_for(2, range, lookup, start), 18002);
    EXPECT_EQ(memory.port_for(1, range, lookup, start + std::chrono::milliseconds(999)), 18001);
    EXPECT_EQ(asked[1], 1);
    EXPECT_EQ(asked[2], 1);
    // No agent found is never kept: that session's agent may be starting right now (its own
    // start asks this agent), and its page follows within moments.
    EXPECT_EQ(memory.port_for(7, range, lookup, start), std::nullopt);
    EXPECT_EQ(memory.port_for(7, range, lookup, start + std::chrono::milliseconds(1)),
              std::nullopt);
    EXPECT_EQ(asked[7], 2);
    EXPECT_EQ(memory.port_for(1, range, lookup, start + AgentPortMemory::KEPT_FOR), 18001);
    EXPECT_EQ(asked[1], 2);
    // More sessions than it keeps: the oldest answers make room, and nothing wrong is given.
    for (SessionKey client = 100; client < 140; ++client)
        EXPECT_EQ(memory.port_for(client, range, lookup, start), 18000 + client);
    EXPECT_EQ(memory.lookups(), 45U);
}

// The platform's real table: a socket this process listens on within the range is found for this
// process's own session, and for no other.
TEST(ConnectionOwner, TheSystemNamesThisSessionsListenerInTheRange) {
    platform::start_sockets();
    const auto own = platform::own_session();
    ASSERT_TRUE(own) << own.error();
    std::optional<std::uint16_t> base;
    std::vector<platform::Socket> held;
    for (std::uint16_t candidate = 43000; candidate < 60000 && !base; candidate += 53) {
        auto first = platform::listen_on_loopback(static_cast<std::uint16_t>(candidate + 7), 4);
        auto second = platform::listen_on_loopback(static_cast<std::uint16_t>(candidate + 9), 4);
        if (first && second) {
            base = candidate;
            held.push_back(std::move(*first));
            held.push_back(std::move(*second));
        }
    }
    ASSERT_TRUE(base);
    const platform::PortRange range{*base, static_cast<std::uint16_t>(*base + 20)};
    const auto found = platform::find_session_listener(own->key, range);
    ASSERT_TRUE(found) << found.error();
#ifdef _WIN32
    // Wine's TCP table names no process for any socket (process 0): then no port is ever named,
    // which the checks below still hold to; Windows names this process's.
    if (!*found) {
        auto pair = test::connect_over_loopback();
        ASSERT_TRUE(pair) << pair.error();
        const auto owner = platform::connection_owner_from_tcp_table(pair->server);
        ASSERT_FALSE(owner) << "the table names owners, yet no listener was found";
        EXPECT_EQ(owner.error().reason, OwnerUnknown::cannot_ask) << owner.error().message;
    } else {
        EXPECT_EQ(*found, static_cast<std::uint16_t>(*base + 7));
    }
#else
    EXPECT_EQ(*found, static_cast<std::uint16_t>(*base + 7));
#endif
    const auto other = platform::find_session_listener(own->key + 4242, range);
    ASSERT_TRUE(other) << other.error();
    EXPECT_EQ(*other, std::nullopt);
    const auto outside =
        platform::find_session_listener(own->key, {*base, static_cast<std::uint16_t>(*base + 6)});
    ASSERT_TRUE(outside) << outside.error();
    EXPECT_EQ(*outside, std::nullopt);
    held.clear();
    const auto closed = platform::find_session_listener(own->key, range);
    ASSERT_TRUE(closed) << closed.error();
    EXPECT_EQ(*closed, std::nullopt);
}

// Everything the agent sends until it closes the connection; nullopt when it is still open after
// `limit`.
std::optional<std::string> answer_within(const platform::Socket& socket,
                                         std::chrono::milliseconds limit) {
    const auto readable = platform::wait_readable(socket, limit);
    if (!readable || !*readable)
        return std::nullopt;
    if (!platform::set_io_timeouts(socket, limit, limit))
        return std::nullopt;
    std::string received;
    char buffer[4096];
    for (;;) {
        const auto got = platform::receive_some(socket, buffer);
        if (!got || *got == 0)
            return received;
        received.append(buffer, *got);
    }
}

platform::Socket connect_with(std::uint16_t port, std::string_view bytes) {
    auto socket = platform::connect_to_loopback(port);
    EXPECT_TRUE(socket.has_value());
    if (!socket)
        return {};
    if (!bytes.empty()) {
        EXPECT_TRUE(platform::send_all(*socket, bytes).has_value());
    }
    return std::move(*socket);
}

// Connections of another user's session take a few slots of their own, a share per session, and
// wait for their head only briefly; beyond its share a session's connection gets the refusal at
// once, without waiting for its head, while this session's pages are served as ever.
TEST(SessionGuard, AnotherSessionsConnectionsTakeOnlySlotsOfTheirOwn) {
    static std::atomic<SessionKey> client_session{1001};
    client_session = 1001;
    test::TestServer server(config_with_lookup(
        1000, [](const platform::Socket&) { return Lookup(client_session.load()); }));
    const std::string head = "GET /health HTTP/1.1\r\nOrigin: http://localhost:3000\r\n\r\n";

    // Session 1001 opens more connections than its share and sends nothing. Taken in turn, the
    // first ones hold its share; the others are refused at once, though they said nothing.
    std::vector<platform::Socket> held;
    for (std::size_t i = 0; i < OTHER_SESSION_SLOTS_PER_OWNER; ++i)
        held.push_back(connect_with(server.port(), {}));
    for (int i = 0; i < 6; ++i) {
        const auto answer = answer_within(connect_with(server.port(), {}), std::chrono::seconds(1));
        ASSERT_TRUE(answer.has_value()) << "beyond its share, yet not answered at once";
        const HttpAnswer refused = test::parse_answer(*answer);
        EXPECT_EQ(refused.status, 403);
        EXPECT_EQ(refused.body, OTHER_SESSION_BODY);
        EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), std::nullopt);
    }
    // Its request beyond its share gets the same refusal, readable by its page when its head
    // was there in time; another session has a share of its own, and this session's slots are
    // all free for its own pages.
    const HttpAnswer beyond = test::parse_answer(test::send_and_receive(server.port(), head));
    EXPECT_EQ(beyond.status, 403);
    EXPECT_EQ(beyond.body, OTHER_SESSION_BODY);
    client_session = 1002;
    const HttpAnswer refused = test::parse_answer(test::send_and_receive(server.port(), head));
    EXPECT_EQ(refused.status, 403);
    EXPECT_EQ(refused.body, OTHER_SESSION_BODY);
    EXPECT_EQ(refused.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    EXPECT_EQ(server.in_flight(), 0u);
    client_session = 1000;
    EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);

    // The held ones are closed, unanswered, long before a connection of this session would be.
    for (const auto& connection : held) {
        const auto closed = answer_within(connection, std::chrono::seconds(10));
        ASSERT_TRUE(closed.has_value()) << "still open";
        EXPECT_EQ(*closed, "");
    }
    // And the share is free again: a silent connection is held (and in the end closed unanswered)
    // instead of being refused at once. The slots come back just after the connections close.
    client_session = 1001;
    std::optional<std::string> again;
    for (int i = 0; i < 50 && (!again || !again->empty()); ++i) {
        again = answer_within(connect_with(server.port(), {}), std::chrono::seconds(10));
        if (again && !again->empty())
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, "");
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

// Through the real accept loop, with the lookup as a seam: a client that closed its end before its
// session was told gets no answer, nothing of its job reaches the printer and its job id stays
// free; a system that cannot be asked is served and said so once.
class SessionGuardLog : public test::EventLogFixture {};

TEST_F(SessionGuardLog, AClosedClientsPrintJobIsDroppedAndItsJobIdStaysFree) {
    test::TcpSink sink;
    ASSERT_TRUE(sink.listening()) << sink.error();
    static std::atomic<int> gone_left{0};
    gone_left = 2;
    AgentConfig config;
    config.session = platform::OwnSession{1000, "till", false};
    config.owner_lookup = [](const platform::Socket&) {
        return gone_left.fetch_sub(1) > 0 ? unknown(OwnerUnknown::client_gone) : Lookup(1000);
    };
    test::TestServer server(config);
    const std::string job =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink.port()) +
        "},\"data\":[27,64,72,105],\"jobId\":\"sale-17\"}";
    const std::vector<std::pair<std::string, std::string>> headers = {
        {"Origin", "http://localhost:3000"}, {"Content-Type", "application/json"}};
    for (int i = 0; i < 2; ++i) {
        const HttpAnswer dropped = request(server.port(), "POST", "/print", headers, job);
        EXPECT_EQ(dropped.status, 0) << dropped.body;
        EXPECT_EQ(dropped.body, "");
    }
    EXPECT_TRUE(sink.wait_for_jobs(1, std::chrono::milliseconds(300)).empty());

    const HttpAnswer printed = request(server.port(), "POST", "/print", headers, job);
    EXPECT_EQ(printed.status, 200) << printed.body;
    EXPECT_EQ(printed.body.find("duplicate"), std::string::npos) << printed.body;
    const auto jobs = sink.wait_for_jobs(2, std::chrono::milliseconds(500));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], std::string("\x1b@Hi"));
    EXPECT_EQ(test::count_logged(logged(), "refused a connection closed by its client"), 1u)
        << logged();
}

TEST_F(SessionGuardLog, ASystemThatCannotBeAskedIsServedAndNotedOnce) {
    test::TestServer server(config_with_lookup(
        1000, [](const platform::Socket&) { return unknown(OwnerUnknown::cannot_ask); }));
    for (int i = 0; i < 3; ++i)
        EXPECT_EQ(request(server.port(), "GET", "/health").status, 200);
    EXPECT_EQ(test::count_logged(logged(),
                                 "could not tell whose session a connection came from "
                                 "(served): lookup failed"),
              1u)
        << logged();
}

// Waits until the far end's reset has reached `socket`.
bool reset_arrived(const platform::Socket& socket) {
    pollfd watched{static_cast<int>(socket.native()), POLLIN, 0};
    return ::poll(&watched, 1, 2000) == 1 && (watched.revents & (POLLHUP | POLLERR)) != 0;
}

TEST(ConnectionOwner, AClientThatResetItsConnectionIsGone) {
    auto pair = test::connect_over_loopback();
    ASSERT_TRUE(pair) << pair.error();
    const char request_bytes[] = "POST /print HTTP/1.1\r\n";
    ASSERT_EQ(
        ::send(static_cast<int>(pair->client.native()), request_bytes, sizeof request_bytes - 1, 0),
        static_cast<ssize_t>(sizeof request_bytes - 1));
    // An abortive close: the client's socket is gone at once, a reset is all the agent gets.
    const linger abortive{1, 0};
    ASSERT_EQ(::setsockopt(static_cast<int>(pair->client.native()), SOL_SOCKET, SO_LINGER,
                           &abortive, sizeof abortive),
              0);
    pair->client.close();
    ASSERT_TRUE(reset_arrived(pair->server));
    const auto owner = platform::connection_owner(pair->server);
    ASSERT_FALSE(owner) << "named " << *owner;
    EXPECT_EQ(owner.error().reason, OwnerUnknown::client_gone) << owner.error().message;
}

// The kernel looks a connection up as an arriving packet would be: with the client's socket gone,
// a program that listens on the port number the client had answers in its place. That is still a
// client that is gone, never a connection whose owner cannot be told (which would be served). (The
// agent asks once it has both ends; here the reset has reached our end by then, so the question is
// put as the agent put it before.)
TEST(ConnectionOwner, AClientGoneWhileAProgramListensOnItsPortIsGone) {
    auto pair = test::connect_over_loopback();
    ASSERT_TRUE(pair) << pair.error();
    sockaddr_in client{};
    sockaddr_in server{};
    socklen_t length = sizeof client;
    ASSERT_EQ(::getpeername(static_cast<int>(pair->server.native()),
                            reinterpret_cast<sockaddr*>(&client), &length),
              0);
    length = sizeof server;
    ASSERT_EQ(::getsockname(static_cast<int>(pair->server.native()),
                            reinterpret_cast<sockaddr*>(&server), &length),
              0);
    const linger abortive{1, 0};
    ASSERT_EQ(::setsockopt(static_cast<int>(pair->client.native()), SOL_SOCKET, SO_LINGER,
                           &abortive, sizeof abortive),
              0);
    pair->client.close();
    ASSERT_TRUE(reset_arrived(pair->server));
    auto on_the_clients_port = platform::listen_on_loopback(ntohs(client.sin_port), 1);
    ASSERT_TRUE(on_the_clients_port) << "port " << ntohs(client.sin_port);
    const auto owner = platform::connection_owner_between(client.sin_addr.s_addr, client.sin_port,
                                                          server.sin_addr.s_addr, server.sin_port);
    ASSERT_FALSE(owner) << "named " << *owner;
    EXPECT_EQ(owner.error().reason, OwnerUnknown::client_gone) << owner.error().message;
}

TEST(ConnectionOwner, TheKernelNamesThisProcessesUserForItsOwnConnection) {
    auto pair = test::connect_over_loopback();
    ASSERT_TRUE(pair) << pair.error();
    const auto owner = platform::connection_owner(pair->server);
    ASSERT_TRUE(owner) << owner.error().message;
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
                    errors[t] = owner.error().message;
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
