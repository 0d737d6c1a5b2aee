// The real agent against what a hostile page can send: a print job naming a 4 MiB printer, alone
// and from many connections at once. Answers and log lines stay small, memory stays within the
// shared budget, and the agent keeps answering.
#include <gtest/gtest.h>

#include <fstream>
#include <future>
#include <string>
#include <vector>

#include "agent/agent_process.h"
#include "http/memory_budget.h"
#include "http/page_text.h"
#include "http/request_reader.h"
#include "platform/files.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

// A sanitizer's shadow memory and quarantine make resident memory say nothing about the budget.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool MEMORY_IS_MEASURABLE = false;
#else
constexpr bool MEMORY_IS_MEASURABLE = true;
#endif

// The process's peak resident memory in bytes (VmHWM), or 0 when unknown.
std::size_t peak_memory(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
        if (line.starts_with("VmHWM:"))
            return std::stoull(line.substr(6)) * 1024;
    }
    return 0;
}

std::size_t longest_line(const std::string& text) {
    std::size_t longest = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::size_t stop = end == std::string::npos ? text.size() : end;
        longest = std::max(longest, stop - start);
        start = stop + 1;
    }
    return longest;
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
    const std::size_t peak = peak_memory(agent.pid());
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

}  // namespace
}  // namespace tavrel::test
