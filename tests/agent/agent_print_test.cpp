// The real agent binary prints: over raw TCP to a sink, and through CUPS (a raw queue that forwards
// to a sink) as the installed-printer transport of the Linux build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <random>

#include "agent/agent_process.h"
#include "platform/files.h"
#include "support/cups_queue.h"
#include "support/http_client.h"
#include "support/print_requests.h"
#include "support/tcp_sink.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

std::string json_byte_array(std::string_view bytes) {
    std::string out = "[";
    for (unsigned char b : bytes) {
        if (out.size() > 1)
            out += ',';
        out += std::to_string(b);
    }
    return out + "]";
}

std::string random_bytes(std::size_t count, unsigned seed) {
    std::mt19937 random(seed);
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// The agents here require the print token "t0ken".
HttpAnswer post_print_with_token(std::uint16_t port, const std::string& body) {
    return post_print(port, body, {{"X-Tavrel-Print-Token", "t0ken"}});
}

TEST(AgentPrint, JobsReachTheNetworkPrinterAndTheLog) {
    TempDir dir;
    const std::string log = dir.file("agent.log");
    TcpSink sink;
    ASSERT_TRUE(sink.listening()) << sink.error();
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port), "--token", "t0ken", "--log", log});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();

    const std::string bytes = random_bytes(4096, 1);
    const HttpAnswer a = post_print_with_token(
        port, "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink.port()) +
                  "},\"docName\":\"Order 7\",\"data\":" + json_byte_array(bytes) + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":4096}");
    const auto jobs = sink.wait_for_jobs(1, std::chrono::seconds(10));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], bytes);

    const HttpAnswer no_token =
        request(port, "POST", "/print", {{"Origin", "http://localhost:3000"}}, "{\"data\":[1]}");
    EXPECT_EQ(no_token.status, 401);
    EXPECT_NE(read_file(log).find("] printed 4096 bytes via tcp -> 127.0.0.1:" +
                                  std::to_string(sink.port()) + " (Order 7)\n"),
              std::string::npos)
        << read_file(log);
}

TEST(AgentPrint, InstalledPrinterThroughCups) {
    if (std::getenv("TAVREL_TEST_PRINTER") == nullptr) {
        GTEST_SKIP() << "no CUPS scheduler for the tests (scripts/test-all.sh starts one)";
    }
    TempDir dir;
    const std::string log = dir.file("agent.log");
    TcpSink sink;
    ASSERT_TRUE(sink.listening()) << sink.error();
    CupsTestQueue queue(unique_queue_name("tavrel_agent_print"), sink.port());
    ASSERT_TRUE(queue.created());
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port), "--token", "t0ken", "--log", log});
    ASSERT_TRUE(agent.wait_until_listening(port)) << agent.output();

    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    bytes += random_bytes(100000, 2);
    const HttpAnswer a =
        post_print_with_token(port, "{\"printer\":{\"osPrinterName\":\"" + queue.name() +
                                        "\"},\"data\":" + json_byte_array(bytes) + "}");
    EXPECT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.body, "{\"ok\":true,\"transport\":\"spooler\",\"bytes\":" +
                          std::to_string(bytes.size()) + "}");
    const auto jobs = sink.wait_for_jobs(1, std::chrono::seconds(30));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], bytes);

    const HttpAnswer unknown = post_print_with_token(
        port, "{\"printer\":{\"osPrinterName\":\"No_Such_Queue\"},\"data\":[1]}");
    EXPECT_EQ(unknown.status, 502);
    EXPECT_NE(unknown.body.find("No_Such_Queue"), std::string::npos) << unknown.body;

    const std::string logged = read_file(log);
    EXPECT_NE(logged.find("] printed " + std::to_string(bytes.size()) + " bytes via spooler -> " +
                          queue.name() + " (Tavrel POS receipt)\n"),
              std::string::npos)
        << logged;
    EXPECT_NE(logged.find("] print failed (No_Such_Queue): "), std::string::npos) << logged;
}

}  // namespace
}  // namespace tavrel::test
