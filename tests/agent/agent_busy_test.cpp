// The real agent when a connection cannot have a thread of its own: the system refuses another
// thread (the user's process limit, the address-space limit), or the connection cap is reached.
// The accepting thread answers such a page busy (503) instead of dropping it, which the page's
// client would take for an agent that is not running; once threads can start again, it serves.
#include <gtest/gtest.h>

#include <grp.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <arpa/inet.h>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "agent_constants.h"
#include "http/memory_budget.h"
#include "support/http_client.h"
#include "support/tcp_sink.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

// The system user the two-users tests run agents as; made here when missing.
constexpr const char* OTHER_USER = "tavrel-test";

Fd silent_connection(std::uint16_t port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fd();
    return socket;
}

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
        held.push_back(silent_connection(port));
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

// The cap through real sockets: 64 silent connections hold every slot; the next page is answered
// busy at once, and is served again as soon as a slot is free.
TEST(AgentBusy, BeyondTheConnectionCapThePageIsAnsweredBusy) {
    TempDir dir;
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, {{"XDG_RUNTIME_DIR", dir.path()}});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
    std::vector<Fd> silent;
    for (std::size_t i = 0; i < MAX_IN_FLIGHT; ++i) {
        silent.push_back(silent_connection(port));
        ASSERT_TRUE(silent.back().valid());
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

}  // namespace
}  // namespace tavrel::test
