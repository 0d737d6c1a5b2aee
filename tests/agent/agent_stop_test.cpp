// Stopping the real agent binary: by --stop, SIGTERM and SIGINT alike, a print whose body is
// still arriving when the stop comes is received, sent to the printer whole and answered, and
// the agent ends with status 0 and one "stopped: ..." line.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <optional>
#include <thread>

#include "agent/agent_process.h"
#include "support/http_client.h"
#include "support/loopback_connection.h"
#include "support/print_requests.h"
#include "support/tcp_sink.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

bool send_all(const Fd& socket, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t sent = ::send(socket.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent <= 0)
            return false;
        bytes.remove_prefix(static_cast<std::size_t>(sent));
    }
    return true;
}

std::string receive_all(const Fd& socket) {
    std::string received;
    char buffer[4096];
    while (true) {
        const ssize_t got = ::recv(socket.get(), buffer, sizeof buffer, 0);
        if (got <= 0)
            return received;
        received.append(buffer, static_cast<std::size_t>(got));
    }
}

// A print request whose body is sent in two parts, so the request is under way in between.
struct SplitPrint {
    std::string head_and_first_part;
    std::string rest;
    std::string job;
};

SplitPrint split_print(std::uint16_t printer_port) {
    SplitPrint print;
    for (int i = 0; i < 3000; ++i)
        print.job += "receipt line " + std::to_string(i) + "\n";
    std::string data;
    for (unsigned char byte : print.job)
        data += (data.empty() ? "" : ",") + std::to_string(byte);
    const std::string body =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(printer_port) +
        "},\"data\":[" + data + "]}";
    const std::string head =
        "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\n"
        "Origin: http://localhost:3000\r\nContent-Type: application/json\r\n"
        "Content-Length: " +
        std::to_string(body.size()) + "\r\n\r\n";
    const std::size_t half = body.size() / 2;
    print.head_and_first_part = head + body.substr(0, half);
    print.rest = body.substr(half);
    return print;
}

std::map<std::string, std::string> private_runtime(const TempDir& dir) {
    return {{"XDG_RUNTIME_DIR", dir.path()}};
}

TEST(AgentStop, APrintUnderWayIsFinishedAndAnsweredWhateverStopsTheAgent) {
    struct Case {
        std::string how;
        std::string reason;
    };
    const Case cases[] = {
        {"--stop", "stopped: stop requested (--stop)"},
        {"SIGTERM", "stopped: SIGTERM"},
        {"SIGINT", "stopped: SIGINT (Ctrl+C)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.how);
        TempDir dir;
        const auto environment = private_runtime(dir);
        TcpSink sink;
        ASSERT_TRUE(sink.listening()) << sink.error();
        const std::uint16_t port = free_port();
        const std::string log = dir.file("agent.log");
        AgentProcess agent({"--port", std::to_string(port), "--log", log}, environment);
        ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();

        const SplitPrint print = split_print(sink.port());
        const Fd page = loopback_connection(port);
        ASSERT_TRUE(page.valid());
        ASSERT_TRUE(send_all(page, print.head_and_first_part));
        // The agent has the head (and so the request) before the stop arrives.
        std::this_thread::sleep_for(std::chrono::milliseconds(300));

        std::optional<AgentProcess> stopper;
        if (c.how == "--stop")
            stopper.emplace(std::vector<std::string>{"--stop", "--port", std::to_string(port)},
                            environment);
        else
            agent.signal(c.how == "SIGTERM" ? SIGTERM : SIGINT);
        // The agent is stopping: it takes no new connection, yet still waits for this page.
        ASSERT_TRUE(agent.wait_for_output(c.reason, 1) == false) << agent.output();
        bool refused = false;
        for (int i = 0; i < 50 && !refused; ++i) {
            refused = !loopback_connection(port).valid();
            if (!refused)
                std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        EXPECT_TRUE(refused) << "the agent still accepts connections while stopping";

        ASSERT_TRUE(send_all(page, print.rest));
        const HttpAnswer answer = parse_answer(receive_all(page));
        EXPECT_EQ(answer.status, 200) << answer.body;
        const auto jobs = sink.wait_for_jobs(1, std::chrono::seconds(10));
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0], print.job);

        const Finished finished = agent.wait_for_exit(15);
        EXPECT_EQ(finished.exit_status, 0) << finished.output;
        const std::string written = read_file(log);
        EXPECT_NE(written.find("] " + c.reason + "\n"), std::string::npos) << written;
        EXPECT_EQ(written.find("stopped:"), written.rfind("stopped:")) << written;
        if (stopper) {
            const Finished stopped = stopper->wait_for_exit(15);
            EXPECT_EQ(stopped.exit_status, 0) << stopped.output;
            EXPECT_NE(
                stopped.output.find("] Stopped the agent on port " + std::to_string(port) + ".\n"),
                std::string::npos)
                << stopped.output;
        }
    }
}

// A 2 MiB job posted whole, with the page's connection kept open for the answer.
struct LargePrint {
    std::string job;
    Fd page;
};

std::optional<LargePrint> post_large_print(std::uint16_t agent_port, std::uint16_t printer_port,
                                           const std::string& job_id) {
    LargePrint print;
    print.job.resize(2 * 1024 * 1024);
    for (std::size_t i = 0; i < print.job.size(); ++i)
        print.job[i] = static_cast<char>((i * 7919 + i / 4096) & 0xFF);
    const std::string body =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(printer_port) +
        "},\"jobId\":\"" + job_id + "\",\"dataBase64\":\"" + base64_of(print.job) + "\"}";
    print.page = loopback_connection(agent_port);
    if (!print.page.valid() ||
        !send_all(print.page,
                  "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\n"
                  "Origin: http://localhost:3000\r\nContent-Type: application/json\r\n"
                  "Content-Length: " +
                      std::to_string(body.size()) + "\r\n\r\n" + body))
        return std::nullopt;
    return print;
}

// Waits (bounded) until the printer stand-in has read something: the print is under way.
bool wait_for_first_bytes(const TcpSink& sink) {
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink.bytes_read() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return sink.bytes_read() > 0;
}

// A receipt printer's pace (about 180 KB/s) makes a 2 MiB job take over 11 s: the stop waits for
// it while it makes progress, however long that is, and its page gets the answer.
TEST(AgentStop, AStopWaitsForASlowPrintWhileItMakesProgress) {
    for (const std::string how : {"SIGTERM", "--stop"}) {
        SCOPED_TRACE(how);
        TempDir dir;
        const auto environment = private_runtime(dir);
        SinkOptions slow;
        slow.receive_buffer = 32 * 1024;  // a printer's small buffer: the window closes soon
        slow.read_chunk = 18 * 1024;
        slow.read_pause = std::chrono::milliseconds(100);
        TcpSink sink(slow);
        ASSERT_TRUE(sink.listening()) << sink.error();
        const std::uint16_t port = free_port();
        AgentProcess agent({"--port", std::to_string(port)}, environment);
        ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();

        auto print = post_large_print(port, sink.port(), "slow-" + how);
        ASSERT_TRUE(print.has_value());
        ASSERT_TRUE(wait_for_first_bytes(sink));
        const auto stopped_at = std::chrono::steady_clock::now();
        std::optional<AgentProcess> stopper;
        if (how == "--stop")
            stopper.emplace(std::vector<std::string>{"--stop", "--port", std::to_string(port)},
                            environment);
        else
            agent.signal(SIGTERM);

        const HttpAnswer answer = parse_answer(receive_all(print->page));
        EXPECT_EQ(answer.status, 200) << answer.body << agent.output();
        EXPECT_GT(std::chrono::steady_clock::now() - stopped_at, std::chrono::seconds(5))
            << "the printer was not slow enough to test the wait";
        const auto jobs = sink.wait_for_jobs(1, std::chrono::seconds(10));
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_TRUE(jobs[0] == print->job) << "the printer got " << jobs[0].size() << " bytes";
        const Finished finished = agent.wait_for_exit(15);
        EXPECT_EQ(finished.exit_status, 0) << finished.output;
        if (stopper) {
            const Finished stopped = stopper->wait_for_exit(15);
            EXPECT_EQ(stopped.exit_status, 0) << stopped.output;
            EXPECT_NE(stopped.output.find("] Stopped the agent on port "), std::string::npos)
                << stopped.output;
            EXPECT_EQ(stopped.output.find("cut off"), std::string::npos) << stopped.output;
        }
    }
}

// A printer that stops reading makes no progress: the stop ends within the no-progress bound,
// and the page is told that its receipt may have printed.
TEST(AgentStop, APrinterThatStopsReadingDoesNotHoldTheStop) {
    TempDir dir;
    const auto environment = private_runtime(dir);
    TcpSink sink(SinkMode::stop_reading);
    ASSERT_TRUE(sink.listening()) << sink.error();
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, environment);
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();

    auto print = post_large_print(port, sink.port(), "stalled");
    ASSERT_TRUE(print.has_value());
    const auto give_up = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (sink.connections_accepted() == 0 && std::chrono::steady_clock::now() < give_up)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_EQ(sink.connections_accepted(), 1u);
    const auto stopped_at = std::chrono::steady_clock::now();
    AgentProcess stopper({"--stop", "--port", std::to_string(port)}, environment);

    const HttpAnswer answer = parse_answer(receive_all(print->page));
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_NE(answer.body.find("may have printed"), std::string::npos) << answer.body;
    const Finished finished = agent.wait_for_exit(20);
    EXPECT_EQ(finished.exit_status, 0) << finished.output;
    EXPECT_LT(std::chrono::steady_clock::now() - stopped_at,
              std::chrono::seconds(10) + std::chrono::seconds(3));
    const Finished stopped = stopper.wait_for_exit(20);
    EXPECT_EQ(stopped.exit_status, 0) << stopped.output;
}

TEST(AgentStop, NothingToStop) {
    TempDir dir;
    const auto environment = private_runtime(dir);
    const std::uint16_t port = free_port();
    const std::string none = "] No agent of this user is running on port " + std::to_string(port) +
                             " \u2014 nothing to stop.\n";

    // Never started.
    Finished stop = run_agent({"--stop", "--port", std::to_string(port)}, environment);
    EXPECT_EQ(stop.exit_status, 1);
    EXPECT_NE(stop.output.find(none), std::string::npos) << stop.output;

    // Killed outright: its record stays behind, but no process holds it any more.
    {
        AgentProcess agent({"--port", std::to_string(port)}, environment);
        ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
        agent.signal(SIGKILL);
        agent.wait_for_exit(10);
    }
    stop = run_agent({"--stop", "--port", std::to_string(port)}, environment);
    EXPECT_EQ(stop.exit_status, 1);
    EXPECT_NE(stop.output.find(none), std::string::npos) << stop.output;

    // An agent on another port is not this port's agent.
    const std::uint16_t other = free_port();
    AgentProcess agent({"--port", std::to_string(other)}, environment);
    ASSERT_TRUE(agent.wait_until_listening(other)) << agent.output();
    stop = run_agent({"--stop", "--port", std::to_string(port)}, environment);
    EXPECT_EQ(stop.exit_status, 1);
    EXPECT_NE(stop.output.find(none), std::string::npos) << stop.output;
    EXPECT_EQ(request(other, "GET", "/health").status, 200);
}

TEST(AgentStop, AnIdleAgentStopsAtOnceAndItsAutoStartWouldNotRestartIt) {
    TempDir dir;
    const auto environment = private_runtime(dir);
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, environment);
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
    const auto started = std::chrono::steady_clock::now();
    const Finished stop = run_agent({"--stop", "--port", std::to_string(port)}, environment);
    EXPECT_EQ(stop.exit_status, 0) << stop.output;
    // Exit status 0 is what both auto-start methods take as deliberate: no restart.
    const Finished finished = agent.wait_for_exit(5);
    EXPECT_EQ(finished.exit_status, 0) << finished.output;
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(5));
    EXPECT_FALSE(loopback_connection(port).valid());
}

// The login manager's runtime folder of this user, made for the test where it is missing (as in a
// container); removed again only when the test made it.
class SessionRuntimeFolder {
  public:
    SessionRuntimeFolder() : path_("/run/user/" + std::to_string(::getuid())) {
        if (::mkdir(path_.c_str(), 0700) == 0) {
            made_ = true;
        } else if (errno == ENOENT && ::mkdir("/run/user", 0755) == 0) {
            made_parent_ = true;
            made_ = ::mkdir(path_.c_str(), 0700) == 0;
        }
        struct stat info {};
        usable_ = ::lstat(path_.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
                  info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
    }
    ~SessionRuntimeFolder() {
        // The agents' records stay behind them (their locks, not the files, say who runs). Only
        // those go: other programs of this user (Wine's server, for one) may have made their own
        // folders here meanwhile, and still use them.
        if (made_) {
            std::error_code ignored;
            for (const auto& entry : std::filesystem::directory_iterator(path_, ignored))
                if (entry.path().filename().string().starts_with("tavrel-print-agent-"))
                    std::filesystem::remove(entry.path(), ignored);
            ::rmdir(path_.c_str());
        }
        if (made_parent_)
            ::rmdir("/run/user");
    }
    SessionRuntimeFolder(const SessionRuntimeFolder&) = delete;
    SessionRuntimeFolder& operator=(const SessionRuntimeFolder&) = delete;
    const std::string& path() const { return path_; }
    bool usable() const { return usable_; }

  private:
    std::string path_;
    bool made_ = false;
    bool made_parent_ = false;
    bool usable_ = false;
};

// su, ssh and cron give a shell no runtime folder, while the desktop session's agent wrote its
// record into the login manager's; and an agent started from such a shell is stopped from the
// desktop. Either way --stop finds the agent.
TEST(AgentStop, FoundFromAShellWithAnotherRuntimeFolder) {
    const SessionRuntimeFolder session;
    if (!session.usable())
        GTEST_SKIP() << session.path() << " is missing or not private, and cannot be made here";
    const struct {
        const char* name;
        std::string agent_runtime;
        std::string stop_runtime;
    } cases[] = {
        {"agent of the session, --stop from su", session.path(), ""},
        {"agent started from su, --stop from the session", "", session.path()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::uint16_t port = free_port();
        AgentProcess agent({"--port", std::to_string(port)},
                           {{"XDG_RUNTIME_DIR", c.agent_runtime}});
        ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
        const Finished stop = run_agent({"--stop", "--port", std::to_string(port)},
                                        {{"XDG_RUNTIME_DIR", c.stop_runtime}});
        EXPECT_EQ(stop.exit_status, 0) << stop.output;
        EXPECT_EQ(agent.wait_for_exit(10).exit_status, 0);
    }
}

}  // namespace
}  // namespace tavrel::test
