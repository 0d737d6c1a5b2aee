// The real agent when a connection cannot have a thread of its own: the system refuses another
// thread (the user's process limit, the address-space limit), or the connection cap is reached.
// The accepting thread answers such a page busy (503) instead of dropping it, which the page's
// client would take for an agent that is not running; once threads can start again, it serves.
// And another Linux user holding connections open cannot bring this user's agent to that point.
#include <gtest/gtest.h>

#include <grp.h>
#include <poll.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "agent_constants.h"
#include "http/connection_slots.h"
#include "http/memory_budget.h"
#include "support/http_client.h"
#include "support/loopback_connection.h"
#include "support/print_requests.h"
#include "support/tcp_sink.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

// The system user the two-users tests run agents as; made here when missing.
constexpr const char* OTHER_USER = "tavrel-test";

std::size_t status_figure(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name))
            return std::stoull(line.substr(name.size()));
    }
    return 0;
}

void expect_busy(const HttpAnswer& answer, const std::optional<std::string>& allow_origin) {
    EXPECT_EQ(answer.status, 503) << answer.body;
    EXPECT_EQ(answer.body, "{\"ok\":false,\"error\":\"" + std::string(BUSY_MESSAGE) + "\"}");
    EXPECT_EQ(answer.header("Access-Control-Allow-Origin"), allow_origin);
}

struct OtherUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// The other user, made when missing; none when this test cannot run processes as another user.
std::optional<OtherUser> other_user() {
    if (::geteuid() != 0 || ::access("/usr/bin/setpriv", X_OK) != 0)
        return std::nullopt;
    if (::getpwnam(OTHER_USER) == nullptr &&
        std::system(
            (std::string("useradd --system --no-create-home ") + OTHER_USER + " >/dev/null 2>&1")
                .c_str()) != 0)
        return std::nullopt;
    const passwd* entry = ::getpwnam(OTHER_USER);
    if (entry == nullptr)
        return std::nullopt;
    return OtherUser{entry->pw_uid, entry->pw_gid};
}

// Sets the soft limit of `resource` of process `pid` (to its hard limit when none is given), as
// its own user: without CAP_SYS_RESOURCE only a process of the same user may change its limits.
bool set_soft_limit(pid_t pid, __rlimit_resource resource, std::optional<rlim_t> soft,
                    const OtherUser& as) {
    const pid_t child = ::fork();
    if (child == 0) {
        // Only system calls from here on: the parent has other threads.
        rlimit limit{};
        if (::setgroups(0, nullptr) != 0 || ::setresgid(as.gid, as.gid, as.gid) != 0 ||
            ::setresuid(as.uid, as.uid, as.uid) != 0 ||
            prlimit(pid, resource, nullptr, &limit) != 0)
            ::_exit(1);
        limit.rlim_cur = soft ? *soft : limit.rlim_max;
        ::_exit(prlimit(pid, resource, &limit, nullptr) == 0 ? 0 : 1);
    }
    int status = -1;
    return child > 0 && ::waitpid(child, &status, 0) == child && WIFEXITED(status) &&
           WEXITSTATUS(status) == 0;
}

// The agent's connection threads stay for a while after their connection, waiting for the next
// one; these silent connections keep every such thread busy, and any thread that can still start
// (from the stacks the system keeps of threads that ended) too, so that the next connection needs
// a thread that the limit refuses.
std::vector<Fd> occupy_waiting_threads(std::uint16_t port) {
    std::vector<Fd> held;
    for (int i = 0; i < 16; ++i)
        held.push_back(loopback_connection(port));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return held;
}

TEST(AgentBusy, AConnectionWithoutAThreadIsAnsweredBusy) {
    struct Case {
        std::string name;
        __rlimit_resource resource;
        bool as_other_user;  // root is exempt from the process limit
    };
    const Case cases[] = {
        {"process limit (--nproc)", RLIMIT_NPROC, true},
        {"address-space limit (--as)", RLIMIT_AS, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::optional<OtherUser> user = c.as_other_user ? other_user() : std::nullopt;
        if (c.as_other_user && !user) {
            std::cout << "skipped " << c.name
                      << ": needs root and setpriv to run the agent as another user (root is "
                         "exempt from the process limit)\n";
            continue;
        }
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
        if (c.resource == RLIMIT_AS) {
            std::cout << "skipped " << c.name << ": a sanitizer's shadow memory needs more\n";
            continue;
        }
#endif
        TempDir dir;
        std::map<std::string, std::string> environment = {
            {"XDG_RUNTIME_DIR", dir.path()},
            {"XDG_STATE_HOME", dir.file("state")},
            {"XDG_CONFIG_HOME", dir.file("config")},
            {"HOME", dir.path()},
        };
        const std::uint16_t port = free_port();
        std::vector<std::string> arguments = {"--port", std::to_string(port)};
        std::string program;
        if (user) {
            ASSERT_EQ(::chown(dir.path().c_str(), user->uid, user->gid), 0);
            arguments.insert(arguments.begin(), {"--reuid=" + std::to_string(user->uid),
                                                 "--regid=" + std::to_string(user->gid),
                                                 "--clear-groups", TAVREL_AGENT_BINARY});
            program = "/usr/bin/setpriv";
        }
        AgentProcess agent(arguments, environment, AgentOutput::file, program);
        ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
        if (user) {
            ASSERT_EQ(status_figure(agent.pid(), "Uid:"), user->uid) << "not the other user";
        }
        // The agent has settled: its log writers have written what came before this, so they
        // need no memory that the limit might refuse to get going.
        ASSERT_TRUE(agent.wait_for_output("] bad request: empty request\n")) << agent.output();
        const OtherUser owner = user.value_or(OtherUser{::getuid(), ::getgid()});
        // One process for the user (it has more already), or no more address space than in use.
        const rlim_t tight =
            c.resource == RLIMIT_NPROC ? 1 : status_figure(agent.pid(), "VmSize:") * 1024;
        ASSERT_TRUE(set_soft_limit(agent.pid(), c.resource, tight, owner));
        const std::vector<Fd> held = occupy_waiting_threads(port);

        for (int i = 0; i < 3; ++i) {
            expect_busy(request(port, "GET", "/health", {{"Origin", "http://localhost:3000"}}),
                        "http://localhost:3000");
            expect_busy(request(port, "GET", "/health"), std::nullopt);
        }
        if (c.resource == RLIMIT_NPROC) {
            EXPECT_TRUE(agent.wait_for_output("] could not start a connection thread: ", 5))
                << agent.output();
        }

        ASSERT_TRUE(set_soft_limit(agent.pid(), c.resource, std::nullopt, owner));
        // Served again: root's page gets the other user's agent's own refusal.
        const HttpAnswer served = request(port, "GET", "/health");
        EXPECT_EQ(served.status, user ? 403 : 200) << served.body << agent.output();
        std::ifstream status("/proc/" + std::to_string(agent.pid()) + "/stat");
        std::string pid_text, name, state;
        status >> pid_text >> name >> state;
        if (state != "S" && state != "R") {
            const Finished finished = agent.wait_for_exit(1);
            ADD_FAILURE() << "the agent ended with status " << finished.exit_status << ":\n"
                          << finished.output;
        }
    }
}

bool send_text(const Fd& socket, std::string_view text) {
    return ::send(socket.get(), text.data(), text.size(), MSG_NOSIGNAL) ==
           static_cast<ssize_t>(text.size());
}

// The cap through real sockets: silent connections hold every slot they may, connections that
// have begun a request (and never end it) the rest; the next page is answered busy at once, and is
// served again as soon as a slot is free.
TEST(AgentBusy, BeyondTheConnectionCapThePageIsAnsweredBusy) {
    TempDir dir;
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, {{"XDG_RUNTIME_DIR", dir.path()}});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
    std::vector<Fd> silent;
    for (std::size_t i = 0; i < MAX_IN_FLIGHT; ++i) {
        silent.push_back(loopback_connection(port));
        ASSERT_TRUE(silent.back().valid());
        if (i >= WAITING_SLOTS) {
            ASSERT_TRUE(send_text(silent.back(), "GET /health HTTP/1.1\r\n"));
        }
    }
    // The agent takes them in turn; the busy answer shows that all are in flight.
    HttpAnswer answer;
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        answer = request(port, "GET", "/health", {{"Origin", "http://localhost:3000"}});
    } while (answer.status == 200 && std::chrono::steady_clock::now() < give_up);
    expect_busy(answer, "http://localhost:3000");
    const auto started = std::chrono::steady_clock::now();
    expect_busy(request(port, "POST", "/print", {{"Origin", "http://localhost:3000"}}, "{}"),
                "http://localhost:3000");
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
    EXPECT_TRUE(agent.wait_for_output("] refused a connection: too many in flight\n", 5))
        << agent.output();

    silent.pop_back();
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    do {
        answer = request(port, "GET", "/health");
    } while (answer.status != 200 && std::chrono::steady_clock::now() < until);
    EXPECT_EQ(answer.status, 200) << answer.body;
}

// What the other user's connections met while they were held.
struct HoldReport {
    int opened = 0;
    int connect_failures = 0;
    int refused_at_once = 0;    // a connection that sent nothing, refused all the same
    int closed_after_wait = 0;  // a connection that sent nothing, held a while and closed
    int refused = 0;            // a connection that sent its head, answered with the refusal
    int unanswered = 0;         // a connection that sent its head, closed without an answer
    int other = 0;              // anything else: another answer, a silent one closed at once
    std::array<char, 256> first_other{};
};

// Every third connection asks, the others never send a byte: more than this session's slots.
constexpr std::size_t HELD = 112;
constexpr bool asks(std::size_t index) {
    return index % 3 == 0;
}
static_assert(HELD - (HELD + 2) / 3 > MAX_IN_FLIGHT);
// An asking connection sends its head this long after it is connected, within the time the agent
// gives another session's connection for it.
constexpr auto ASK_AFTER = std::chrono::milliseconds(300);
constexpr std::string_view ASKING_HEAD =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n\r\n";
constexpr std::string_view REFUSAL_START =
    "{\"ok\":false,\"error\":\"This print agent belongs to another user's session.\"";

struct Held {
    Fd socket;
    bool asking = false;
    bool asked = false;
    std::chrono::steady_clock::time_point opened{};
    std::array<char, 2048> answer{};
    std::size_t answered = 0;
};

void record_other(HoldReport& report, std::string_view what) {
    if (report.other++ == 0) {
        const std::size_t n = std::min(what.size(), report.first_other.size() - 1);
        std::memcpy(report.first_other.data(), what.data(), n);
    }
}

bool is_refusal(std::string_view answer) {
    return answer.starts_with("HTTP/1.1 403 ") &&
           answer.find(REFUSAL_START) != std::string_view::npos &&
           answer.find("\"otherSession\":true") != std::string_view::npos;
}

// Judges what a connection got when the agent closed it.
void judge_closed(const Held& held, HoldReport& report) {
    const std::string_view answer(held.answer.data(), held.answered);
    const bool waited = std::chrono::steady_clock::now() - held.opened >= std::chrono::seconds(1);
    if (!held.asked && answer.empty() && waited)
        ++report.closed_after_wait;
    else if (!held.asked && is_refusal(answer))
        ++report.refused_at_once;
    else if (held.asked && answer.empty())
        ++report.unanswered;
    else if (held.asked && is_refusal(answer))
        ++report.refused;
    else
        record_other(report, answer.empty() ? "closed at once without an answer" : answer);
}

void open_held(Held& held, std::uint16_t port, HoldReport& report) {
    held.socket = loopback_connection(port);
    held.asked = false;
    held.answered = 0;
    held.opened = std::chrono::steady_clock::now();
    if (held.socket.valid())
        ++report.opened;
    else
        ++report.connect_failures;
}

// Runs in a forked child as the other user, with system calls only (the test has threads): holds
// HELD connections, of which those that ask send their head after ASK_AFTER and the others send
// nothing, reopening every one the agent closes, for `duration`. Writes one byte to `ready` once
// the first round is open, and the report to `out` at the end.
[[noreturn]] void hold_connections(std::array<Held, HELD>& held, std::uint16_t port,
                                   std::chrono::milliseconds duration, int ready, int out) {
    HoldReport report;
    for (std::size_t i = 0; i < held.size(); ++i) {
        held[i].asking = asks(i);
        open_held(held[i], port, report);
    }
    (void)!::write(ready, "x", 1);
    const auto end = std::chrono::steady_clock::now() + duration;
    std::array<pollfd, HELD> watched{};
    while (std::chrono::steady_clock::now() < end) {
        bool reopened = false;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (!held[i].socket.valid()) {
                open_held(held[i], port, report);
                reopened = true;
            }
            if (held[i].asking && !held[i].asked && held[i].socket.valid() &&
                std::chrono::steady_clock::now() - held[i].opened >= ASK_AFTER) {
                held[i].asked = true;
                if (!send_text(held[i].socket, ASKING_HEAD)) {
                    ++report.unanswered;  // closed by the agent before it asked
                    held[i].socket = Fd();
                }
            }
            watched[i] = pollfd{held[i].socket.get(), POLLIN, 0};
        }
        // A pause after reopening, so that the connections the agent closes at once do not turn
        // this into a busy loop.
        if (reopened)
            ::usleep(20000);
        if (::poll(watched.data(), watched.size(), 10) <= 0)
            continue;
        for (std::size_t i = 0; i < held.size(); ++i) {
            if (watched[i].fd < 0 || watched[i].revents == 0)
                continue;
            Held& one = held[i];
            const ssize_t got = ::recv(one.socket.get(), one.answer.data() + one.answered,
                                       one.answer.size() - one.answered, MSG_DONTWAIT);
            if (got > 0 && one.answered + static_cast<std::size_t>(got) < one.answer.size()) {
                one.answered += static_cast<std::size_t>(got);
                continue;
            }
            if (got < 0 && errno == EAGAIN)
                continue;
            judge_closed(one, report);
            one.socket = Fd();
        }
    }
    (void)!::write(out, &report, sizeof report);
    ::_exit(0);
}

// Another user's program holds more idle connections to this user's agent than it has slots,
// reopening every one the agent closes, and some of its connections ask: this user's health
// checks and prints are answered all the while, and the other user's requests get the refusal.
TEST(AgentBusy, AnotherUsersIdleConnectionsLeaveThisUsersAgentServing) {
    const std::optional<OtherUser> user = other_user();
    if (!user)
        GTEST_SKIP() << "needs root and setpriv to act as another user";
    TempDir dir;
    TcpSink sink;
    ASSERT_TRUE(sink.listening()) << sink.error();
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, {{"XDG_RUNTIME_DIR", dir.path()}});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();

    int ready[2];
    int out[2];
    ASSERT_EQ(::pipe(ready), 0);
    ASSERT_EQ(::pipe(out), 0);
    constexpr auto HOLD = std::chrono::seconds(8);
    // Made before the fork: the child allocates nothing.
    auto held = std::make_unique<std::array<Held, HELD>>();
    const pid_t child = ::fork();
    if (child == 0) {
        if (::setgroups(0, nullptr) != 0 || ::setresgid(user->gid, user->gid, user->gid) != 0 ||
            ::setresuid(user->uid, user->uid, user->uid) != 0)
            ::_exit(1);
        hold_connections(*held, port, HOLD, ready[1], out[1]);
    }
    ASSERT_GT(child, 0);
    ::close(ready[1]);
    ::close(out[1]);
    char byte = 0;
    ASSERT_EQ(::read(ready[0], &byte, 1), 1) << "the other user's program did not start";

    // This user's page, all the while the other user's connections are held.
    const std::string job =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink.port()) +
        "},\"data\":[65]}";
    const auto until = std::chrono::steady_clock::now() + HOLD - std::chrono::seconds(1);
    int healthy = 0;
    int printed = 0;
    while (std::chrono::steady_clock::now() < until) {
        auto asked = std::chrono::steady_clock::now();
        const HttpAnswer health =
            request(port, "GET", "/health", {{"Origin", std::string(TEST_ORIGIN)}});
        EXPECT_EQ(health.status, 200) << health.body;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
        healthy += health.status == 200;
        asked = std::chrono::steady_clock::now();
        const HttpAnswer print = post_print(port, job);
        EXPECT_EQ(print.status, 200) << print.body;
        EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(5));
        printed += print.status == 200;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    EXPECT_GE(healthy, 3);
    EXPECT_EQ(
        sink.wait_for_jobs(static_cast<std::size_t>(printed), std::chrono::seconds(10)).size(),
        static_cast<std::size_t>(printed));

    HoldReport report;
    const ssize_t got = ::read(out[0], &report, sizeof report);
    int status = -1;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ::close(ready[0]);
    ::close(out[0]);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
    // It really held more than the agent has slots, and the agent kept closing them.
    EXPECT_GE(report.opened, static_cast<int>(HELD));
    EXPECT_EQ(report.connect_failures, 0);
    EXPECT_GT(report.closed_after_wait, 0);
    // Its requests got the refusal, and nothing else ever came back: beyond its slots even its
    // silent connections got the refusal at once.
    EXPECT_GT(report.refused, 0);
    EXPECT_GT(report.refused_at_once, 0);
    EXPECT_EQ(report.other, 0) << report.first_other.data();
    // Its connections never took this user's slots.
    const std::string output = agent.output();
    EXPECT_EQ(output.find("too many in flight"), std::string::npos) << output;
    EXPECT_EQ(output.find("sent no request"), std::string::npos) << output;
    EXPECT_NE(output.find("refused a connection from another user's session"), std::string::npos)
        << output;
    std::cout << "the other user opened " << report.opened
              << " connections: " << report.refused_at_once << " silent ones refused at once, "
              << report.closed_after_wait << " held and closed, " << report.refused
              << " requests refused, " << report.unanswered << " closed unanswered\n";
}

}  // namespace
}  // namespace tavrel::test
