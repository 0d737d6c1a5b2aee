// The real agent against what a hostile page can send: a print job naming a 4 MiB printer, alone
// and from many connections at once. Answers and log lines stay small, memory stays within the
// shared budget, and the agent keeps answering.
#include <gtest/gtest.h>
#include <sys/resource.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "agent/agent_process.h"
#include "http/memory_budget.h"
#include "http/printer_request.h"
#include "http/request_reader.h"
#include "platform/files.h"
#include "support/http_client.h"
#include "support/print_requests.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

// A sanitizer's shadow memory and quarantine make resident memory say nothing about the budget.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_IS_MEASURABLE = false;
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif

// A memory figure of the process in bytes ("VmHWM:" the peak resident memory, "VmSize:" the
// address space in use), or 0 when unknown.
std::size_t memory_figure(pid_t pid, std::string_view name) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with(name))
            return std::stoull(line.substr(name.size())) * 1024;
    }
    return 0;
}

TEST(AgentHostilePage, HugePrinterNamesAloneAndAtOnceStaySmallAndWithinTheBudget) {
    constexpr std::size_t SMALL = 1536;
    constexpr std::size_t AT_ONCE = 24;
    TempDir dir;
    const std::string log = dir.file("agent.log");
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port), "--log", log});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();

    // The largest body the agent reads, almost all of it one name of control bytes (which the
    // JSON reader takes as they are).
    const std::string head = "{\"printer\":{\"osPrinterName\":\"";
    const std::string tail = "\"},\"data\":[1]}";
    const std::string body =
        head + std::string(MAX_BODY_BYTES - head.size() - tail.size(), '\x01') + tail;
    ASSERT_EQ(body.size(), MAX_BODY_BYTES);
    const auto post = [&] {
        return request(port, "POST", "/print", {{"Origin", "http://localhost:3000"}}, body);
    };

    const HttpAnswer alone = post();
    EXPECT_EQ(alone.status, 400);
    EXPECT_EQ(alone.body,
              "{\"ok\":false,\"error\":\"" + std::string(PRINTER_NAME_TOO_LONG) + "\"}");

    std::vector<std::future<HttpAnswer>> answers;
    for (std::size_t i = 0; i < AT_ONCE; ++i)
        answers.push_back(std::async(std::launch::async, post));
    std::size_t refused = 0;
    for (auto& answer : answers) {
        const HttpAnswer a = answer.get();
        // Refused for its name, or for memory while the others hold the budget.
        EXPECT_TRUE(a.status == 400 || a.status == 503) << a.status << " " << a.body;
        EXPECT_LT(a.body.size(), SMALL);
        refused += a.status == 400;
    }
    EXPECT_GT(refused, 0u);

    const HttpAnswer health = request(port, "GET", "/health");
    EXPECT_EQ(health.status, 200);
    const std::size_t peak = memory_figure(agent.pid(), "VmHWM:");
    ASSERT_GT(peak, 0u);
    if (MEMORY_IS_MEASURABLE) {
        EXPECT_LT(peak, REQUEST_MEMORY_BUDGET_BYTES + 16 * 1024 * 1024)
            << "peak resident memory " << peak / (1024 * 1024) << " MiB";
    }
    const std::string logged = read_file(log);
    EXPECT_LT(logged.size(), 64u * 1024) << logged.substr(0, 2000);
    EXPECT_LT(longest_line(logged), SMALL);
    EXPECT_LT(agent.output().size(), 64u * 1024);
}

// Memory can run out before the budget is spent (a machine short of memory, other programs): the
// request that meets it is answered 503, and the agent goes on with every other request.
TEST(AgentHostilePage, OutOfMemoryIsThatRequestsBusyAnswer) {
    if (!MEMORY_IS_MEASURABLE)
        GTEST_SKIP() << "a sanitizer's shadow memory does not fit a small address space";
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();
    // Room for a few MiB more than the agent uses now: far below what the costliest job needs
    // (a body of one-digit numbers, about 140 MiB by the JSON reader's bound), and well within
    // the budget, so the budget lets the job in and an allocation fails.
    const std::size_t in_use = memory_figure(agent.pid(), "VmSize:");
    ASSERT_GT(in_use, 0u);
    rlimit small{};
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_AS, nullptr, &small), 0);
    small.rlim_cur = in_use + 24 * 1024 * 1024;
    ASSERT_EQ(prlimit(agent.pid(), RLIMIT_AS, &small, nullptr), 0);

    std::string numbers = "{\"data\":[";
    while (numbers.size() + 4 < MAX_BODY_BYTES)
        numbers += "1,";
    numbers += "1]}";
    for (int i = 0; i < 2; ++i) {
        const HttpAnswer busy =
            request(port, "POST", "/print", {{"Origin", "http://localhost:3000"}}, numbers);
        EXPECT_EQ(busy.status, 503) << busy.body;
        EXPECT_EQ(busy.body, "{\"ok\":false,\"error\":\"" + std::string(BUSY_MESSAGE) + "\"}");
        EXPECT_EQ(request(port, "GET", "/health").status, 200);
    }
    EXPECT_TRUE(
        agent.wait_for_output("] refused a request: the memory it needs is not available now\n"))
        << agent.output();
}

}  // namespace
}  // namespace tavrel::test
