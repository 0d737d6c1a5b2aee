// The ports of a session's agent: the bind that moves past other sessions' agents, the search
// that --status and the one-click install make for this session's agent, and the /health probe
// they use.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "http/status_page.h"
#include "main/agent_run.h"
#include "platform/connection_owner.h"
#include "platform/socket.h"
#include "session/health_probe.h"
#include "session/session_port.h"

namespace tavrel {
namespace {

struct SessionPortCase {
    const char* name;
    // Offsets from the base port held by a plain listener, and what /health answers there.
    std::map<int, std::string> held;
    std::expected<int, std::string> expected;  // the offset taken, or part of the error
};

constexpr const char* OTHER_SESSION = "{\"ok\":false,\"error\":\"x\",\"otherSession\":true}";
constexpr const char* SAME_AGENT = "{\"ok\":true,\"name\":\"tavrel-print-agent\",\"port\":1}";
constexpr const char* NO_ANSWER = "";

// A base port with SESSION_PORT_COUNT free ports after it.
std::optional<std::uint16_t> free_range() {
    for (std::uint16_t base = 41000; base < 60000; base += 97) {
        bool all_free = true;
        for (std::uint16_t i = 0; i < SESSION_PORT_COUNT && all_free; ++i)
            all_free =
                platform::listen_on_loopback(static_cast<std::uint16_t>(base + i), 1).has_value();
        if (all_free)
            return base;
    }
    return std::nullopt;
}

TEST(SessionPort, TakesTheNextPortOnlyPastOtherSessionsAgents) {
    platform::start_sockets();
    const SessionPortCase cases[] = {
        {"free", {}, 0},
        {"held by another session", {{0, OTHER_SESSION}}, 1},
        {"several sessions", {{0, OTHER_SESSION}, {1, OTHER_SESSION}, {2, OTHER_SESSION}}, 3},
        {"a program between", {{0, OTHER_SESSION}, {1, NO_ANSWER}, {2, "<html>"}}, 3},
        {"held by a program",
         {{0, NO_ANSWER}},
         std::unexpected(std::string("Port +0 is already in use"))},
        {"held by this session's agent",
         {{0, SAME_AGENT}},
         std::unexpected(std::string("Port +0 is already in use"))},
        {"this session's agent moved on earlier",
         {{0, OTHER_SESSION}, {1, OTHER_SESSION}, {2, SAME_AGENT}},
         std::unexpected(std::string("Port +2 is already in use"))},
    };
    for (const auto& c : cases) {
        const auto base = free_range();
        ASSERT_TRUE(base);
        std::vector<platform::Socket> holders;
        std::map<std::uint16_t, std::string> answers;
        for (const auto& [offset, answer] : c.held) {
            const auto port = static_cast<std::uint16_t>(*base + offset);
            auto holder = platform::listen_on_loopback(port, 1);
            ASSERT_TRUE(holder) << c.name;
            holders.push_back(std::move(*holder));
            if (answer[0] != '\0')
                answers[port] = answer;
        }
        const auto probe = [&](std::uint16_t port) -> std::optional<std::string> {
            const auto found = answers.find(port);
            return found == answers.end() ? std::nullopt : std::optional(found->second);
        };
        const auto bind = [](std::uint16_t port) { return platform::listen_on_loopback(port, 4); };
        const auto chosen = bind_session_port(*base, bind, probe);
        if (c.expected) {
            ASSERT_TRUE(chosen) << c.name << ": " << chosen.error();
            EXPECT_EQ(chosen->port, *base + *c.expected) << c.name;
            EXPECT_EQ(chosen->moved, *c.expected != 0) << c.name;
            EXPECT_EQ(platform::local_port(chosen->listener), chosen->port) << c.name;
        } else {
            ASSERT_FALSE(chosen) << c.name;
            std::string expected = c.expected.error();
            const auto plus = expected.find('+');
            const int offset = std::stoi(expected.substr(plus + 1));
            expected.replace(plus, expected.find(' ', plus) - plus, std::to_string(*base + offset));
            EXPECT_TRUE(chosen.error().starts_with(expected)) << c.name << ": " << chosen.error();
        }
    }
}

TEST(SessionPort, EveryPortOfTheRangeTaken) {
    platform::start_sockets();
    const auto base = free_range();
    ASSERT_TRUE(base);
    std::vector<platform::Socket> holders;
    for (std::uint16_t i = 0; i < SESSION_PORT_COUNT; ++i)
        holders.push_back(
            std::move(*platform::listen_on_loopback(static_cast<std::uint16_t>(*base + i), 1)));
    const auto chosen = bind_session_port(
        *base, [](std::uint16_t port) { return platform::listen_on_loopback(port, 4); },
        [](std::uint16_t) { return std::optional<std::string>(OTHER_SESSION); });
    ASSERT_FALSE(chosen);
    EXPECT_EQ(chosen.error(), "Ports " + std::to_string(*base) + " to " +
                                  std::to_string(*base + SESSION_PORT_COUNT - 1) +
                                  " are all in use by other users' print agents or other "
                                  "programs. Use --port <n> to pick another range.");
}

TEST(SessionPort, StatusFindsThisSessionsAgentAcrossTheRange) {
    constexpr std::uint16_t LAST_OFFSET = SESSION_PORT_COUNT - 1;
    struct Case {
        std::map<std::uint16_t, std::string> answers;  // by offset
        std::uint16_t port;
        bool found;
        std::vector<std::uint16_t> others;
    };
    const Case cases[] = {
        {{{0, SAME_AGENT}}, 0, true, {}},
        {{{0, OTHER_SESSION}, {1, OTHER_SESSION}, {4, SAME_AGENT}, {5, SAME_AGENT}},
         4,
         true,
         {0, 1}},
        {{{0, OTHER_SESSION}, {19, SAME_AGENT}}, 19, true, {0}},
        {{{0, OTHER_SESSION}, {LAST_OFFSET, SAME_AGENT}}, LAST_OFFSET, true, {0}},
        {{{0, OTHER_SESSION}, {SESSION_PORT_COUNT, SAME_AGENT}}, 0, false, {0}},  // past the range
        {{}, 0, false, {}},
    };
    const std::uint16_t base = 17777;
    for (const auto& c : cases) {
        int probes = 0;
        const auto search =
            find_session_agent(base, [&](std::uint16_t port) -> std::optional<std::string> {
                ++probes;
                const auto found = c.answers.find(static_cast<std::uint16_t>(port - base));
                return found == c.answers.end() ? std::nullopt : std::optional(found->second);
            });
        EXPECT_EQ(search.port, base + c.port);
        EXPECT_EQ(search.answer.has_value(), c.found);
        std::vector<std::uint16_t> others;
        for (const auto port : search.other_sessions)
            others.push_back(static_cast<std::uint16_t>(port - base));
        EXPECT_EQ(others, c.others);
        EXPECT_LE(probes, static_cast<int>(SESSION_PORT_COUNT));
    }
}

// A configured range is searched and taken up to its own end, and no further.
TEST(SessionPort, AConfiguredRangeEndsWhereItSays) {
    platform::start_sockets();
    EXPECT_EQ(last_session_port(17777), 17876);
    EXPECT_EQ(last_session_port(17777, 20), 17796);
    EXPECT_EQ(last_session_port(65500, 100), 65535);
    EXPECT_EQ(last_session_port(17777, 0), 17777);

    const auto other_session = [](std::uint16_t) {
        return std::optional<std::string>(OTHER_SESSION);
    };
    int probes = 0;
    const auto search = find_session_agent(
        17777,
        [&](std::uint16_t port) -> std::optional<std::string> {
            ++probes;
            return port == 17777 + 5 ? std::optional<std::string>(SAME_AGENT) : other_session(port);
        },
        5);
    EXPECT_FALSE(search.answer);
    EXPECT_EQ(probes, 5);
    EXPECT_EQ(search.other_sessions.size(), 5U);

    const auto base = free_range();
    ASSERT_TRUE(base);
    std::vector<platform::Socket> holders;
    for (std::uint16_t i = 0; i < 3; ++i)
        holders.push_back(
            std::move(*platform::listen_on_loopback(static_cast<std::uint16_t>(*base + i), 1)));
    const auto bind = [](std::uint16_t port) { return platform::listen_on_loopback(port, 4); };
    const auto full = bind_session_port(*base, bind, other_session, 3);
    ASSERT_FALSE(full);
    EXPECT_EQ(full.error(), "Ports " + std::to_string(*base) + " to " + std::to_string(*base + 2) +
                                " are all in use by other users' print agents or other "
                                "programs. Use --port <n> to pick another range.");
    const auto wider = bind_session_port(*base, bind, other_session, 4);
    ASSERT_TRUE(wider) << wider.error();
    EXPECT_EQ(wider->port, *base + 3);
}

// Without a token, on a machine with other users, every place the agent reports itself says that
// pages cannot tell it from an impostor; with a token, or alone on the machine, none does.
TEST(ImpostorNote, SaidWithoutATokenWhenOtherUsersAreLoggedOn) {
    const std::string note =
        "No token: on this machine with other users, pages cannot tell this agent from an "
        "impostor.";
    struct Case {
        bool token;
        bool others;
        bool said;
    };
    const Case cases[] = {
        {false, true, true}, {false, false, false}, {true, true, false}, {true, false, false}};
    for (const auto& c : cases) {
        const auto name =
            std::string(c.token ? "token" : "no token") + (c.others ? ", other users" : ", alone");
        EXPECT_EQ(impostor_note(c.token, c.others), c.said ? std::optional(note) : std::nullopt)
            << name;
        AgentOptions options;
        if (c.token)
            options.token = "s3cret";
        const auto lines = banner_lines(options, {}, c.others);
        EXPECT_EQ(std::count(lines.begin(), lines.end(), note), c.said ? 1 : 0) << name;
        if (c.said) {
            // Right under the token line it explains.
            const auto at = std::find(lines.begin(), lines.end(), note);
            ASSERT_NE(at, lines.begin());
            EXPECT_EQ(*(at - 1), "token: not set (origin allowlist only)");
        }
    }
    StatusPageValues values;
    values.warning = note;
    const std::string page = render_status_page(values);
    EXPECT_NE(page.find("<p class=\"warning\" id=\"warning\">" + note + "</p>"), std::string::npos);
    EXPECT_EQ(page.find("{{WARNING}}"), std::string::npos);
    values.warning.clear();
    const std::string quiet = render_status_page(values);
    EXPECT_EQ(quiet.find("id=\"warning\""), std::string::npos);
    EXPECT_EQ(quiet.find("{{WARNING}}"), std::string::npos);
}

// The decision from the users the system lists as logged on; the system's own list can only be
// checked for being readable here (nobody logs on to this machine for the test).
TEST(ImpostorNote, OtherUsersAreThoseLoggedOnUnderAnotherName) {
    struct Case {
        std::vector<std::string> logged_on;
        bool others;
    };
    const Case cases[] = {
        {{}, false},
        {{"kasse1"}, false},
        {{"kasse1", "kasse1", "kasse1"}, false},  // several logins of the same user
        {{"kasse1", "kasse2"}, true},
        {{"kasse2"}, true},
        {{"", "kasse1"}, false},  // a record without a name
        {{"kasse10"}, true},
        {{"kasse"}, true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(platform::other_users_among(c.logged_on, "kasse1"), c.others)
            << ::testing::PrintToString(c.logged_on);
    }
    // The system's list is readable (Linux: utmpx, the process's user has a name; Windows and
    // Wine: the list of sessions); whether others are on it depends on the machine.
    const auto logged_on = platform::other_users_logged_on();
    EXPECT_TRUE(logged_on) << logged_on.error();
}

TEST(StatusProbe, TakesTheBodyOfACompleteAnswer) {
    const std::pair<std::string, std::optional<std::string>> cases[] = {
        {"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\n\r\n{\"ok\":true}", "{\"ok\":true}"},
        {"HTTP/1.1 401 Unauthorized\r\n\r\n  {\"ok\":false}\r\n", "{\"ok\":false}"},
        {"X\r\n\r\nfirst\r\n\r\nsecond", "first"},
        {"HTTP/1.1 204 No Content\r\n\r\n", ""},
        {"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nok", std::nullopt},
        {"", std::nullopt},
        {"HTTP/1.1 200 OK\r\n\r\n\xFF", std::nullopt},
    };
    for (const auto& [raw, body] : cases) {
        EXPECT_EQ(answer_body(raw), body) << raw;
    }
}

}  // namespace
}  // namespace tavrel
