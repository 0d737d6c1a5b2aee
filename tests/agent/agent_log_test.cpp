// The real agent's log under pressure: a console nobody reads, and a flood of refused requests
// between two prints.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "platform/files.h"
#include "platform/socket.h"
#include "support/event_log_fixture.h"
#include "support/http_client.h"
#include "support/tcp_sink.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

using Clock = std::chrono::steady_clock;

struct TimedAnswer {
    HttpAnswer answer;
    Clock::duration took{};
};

// One request whose answer is waited for at most `limit`: a hang shows as status 0, not as a
// test that never ends.
TimedAnswer timed_request(std::uint16_t port, const std::string& raw,
                          std::chrono::seconds limit = std::chrono::seconds(5)) {
    const auto started = Clock::now();
    TimedAnswer result;
    auto socket = platform::connect_to_loopback(port);
    if (!socket)
        return result;
    EXPECT_TRUE(platform::set_io_timeouts(*socket, limit, limit));
    if (!platform::send_all(*socket, raw))
        return result;
    std::string received;
    char buffer[4096];
    while (Clock::now() - started < limit) {
        auto n = platform::receive_some(*socket, buffer);
        if (!n || *n == 0)
            break;
        received.append(buffer, *n);
    }
    result.answer = parse_answer(received);
    result.took = Clock::now() - started;
    return result;
}

std::string refused_request(std::string_view route) {
    return "GET " + std::string(route) +
           " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n";
}

std::string print_request(std::uint16_t printer_port, const std::string& job_id) {
    const std::string body =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(printer_port) +
        "},\"jobId\":\"" + job_id + "\",\"data\":[65]}";
    return "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost:3000\r\n"
           "Content-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

bool wait_for_text(const AgentProcess& agent, std::string& seen, const std::string& text) {
    const auto deadline = Clock::now() + std::chrono::seconds(5);
    while (Clock::now() < deadline) {
        seen += agent.drain_pipe();
        if (seen.find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

// Behind a service wrapper or a closed terminal nobody reads the agent's output: the pipe fills
// after a few lines, and the agent must go on answering and printing regardless.
TEST(AgentLog, AConsoleNobodyReadsNeverHoldsUpAnAnswer) {
    TempDir dir;
    const std::string log = dir.file("agent.log");
    TcpSink sink;
    ASSERT_TRUE(sink.listening()) << sink.error();
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port), "--log", log}, {},
                       AgentOutput::unread_pipe);
    ASSERT_TRUE(agent.wait_until_listening(port));

    // Each refusal is a different line of about 300 bytes, so none folds: far more than the pipe
    // and the console's queue hold.
    for (int i = 0; i < 400; ++i) {
        const TimedAnswer refused = timed_request(
            port, refused_request("/refused-" + std::to_string(i) + std::string(300, 'r')));
        ASSERT_EQ(refused.answer.status, 403) << "request " << i << " was not answered";
    }
    for (int i = 0; i < 5; ++i) {
        const std::string id = "till-1:" + std::to_string(i);
        const TimedAnswer printed = timed_request(port, print_request(sink.port(), id));
        EXPECT_EQ(printed.answer.status, 200) << printed.answer.body;
        // A hang detector, not a speed target: milliseconds here, with room for a loaded machine
        // and the sanitizer builds.
        EXPECT_LT(printed.took, std::chrono::seconds(3)) << id;
        // The job's line is in the file by the time its answer arrives.
        EXPECT_NE(read_file(log).find(
                      "] printed 1 bytes via tcp -> 127.0.0.1:" + std::to_string(sink.port()) +
                      " (Tavrel POS receipt) [job " + id + "]\n"),
                  std::string::npos)
            << id;
    }
    EXPECT_EQ(sink.wait_for_jobs(5, std::chrono::seconds(10)).size(), 5u);
    const std::string logged = read_file(log);
    EXPECT_NE(logged.find("] blocked GET /refused-399r"), std::string::npos);
    EXPECT_NE(logged.find("] console output is not being read: lines go on to the log file only\n"),
              std::string::npos)
        << logged.substr(0, 3000);

    // Once someone reads again, the console says how much it missed.
    std::string console = agent.drain_pipe();
    EXPECT_NE(console.find("] tavrel-print-agent v"), std::string::npos) << console;
    EXPECT_EQ(timed_request(port, refused_request("/after")).answer.status, 403);
    EXPECT_TRUE(wait_for_text(agent, console,
                              " log lines were not shown here: the console "
                              "output was not being read\n"))
        << console.substr(0, 3000);
    EXPECT_TRUE(wait_for_text(agent, console, "] blocked GET /after from disallowed origin"))
        << console.substr(0, 3000);
}

// A page that floods the agent with refused requests must not rotate the print records out of
// the log: repeats fold into one line, and page text is cut.
TEST(AgentLog, AFloodBetweenTwoPrintsLeavesBothPrintLines) {
    constexpr int FLOOD = 60000;
    constexpr int CLIENTS = 4;
    TempDir dir;
    const std::string log = dir.file("agent.log");
    TcpSink sink;
    ASSERT_TRUE(sink.listening()) << sink.error();
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port), "--log", log, "--quiet"});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();

    ASSERT_EQ(timed_request(port, print_request(sink.port(), "before")).answer.status, 200);
    const std::string flood_request = refused_request("/" + std::string(8000, 'f'));
    std::atomic<int> next{0};
    std::atomic<int> refused{0};
    std::vector<std::thread> clients;
    for (int c = 0; c < CLIENTS; ++c) {
        clients.emplace_back([&] {
            while (next.fetch_add(1) < FLOOD) {
                if (timed_request(port, flood_request).answer.status == 403)
                    refused.fetch_add(1);
            }
        });
    }
    for (auto& client : clients)
        client.join();
    EXPECT_EQ(refused.load(), FLOOD);
    ASSERT_EQ(timed_request(port, print_request(sink.port(), "after")).answer.status, 200);

    const std::string logged = read_file(log);
    EXPECT_NE(logged.find("(Tavrel POS receipt) [job before]\n"), std::string::npos);
    EXPECT_NE(logged.find("(Tavrel POS receipt) [job after]\n"), std::string::npos);
    EXPECT_LT(logged.size(), 200u * 1024);
    EXPECT_FALSE(platform::file_exists(log + ".1"));
    // Every refusal is still accounted for.
    EXPECT_EQ(count_logged(logged, "] blocked GET /ffff"), static_cast<std::size_t>(FLOOD))
        << logged.substr(0, 3000);
}

}  // namespace
}  // namespace tavrel::test
