// Job ids through the real agent binary and a TCP sink: a job is printed at most once per origin.
#include <gtest/gtest.h>

#include <future>
#include <vector>

#include "agent/agent_process.h"
#include "platform/files.h"
#include "support/http_client.h"
#include "support/tcp_sink.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

class AgentJobIds : public ::testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(sink_.listening()) << sink_.error();
        ASSERT_TRUE(agent_.wait_until_listening(port_)) << agent_.output();
    }
    HttpAnswer post(const std::string& job_id_member,
                    std::string_view origin = "http://localhost:3000",
                    std::uint16_t printer_port = 0) {
        const std::uint16_t target = printer_port != 0 ? printer_port : sink_.port();
        const std::string body =
            "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(target) +
            "},\"data\":[27,64,10]" + job_id_member + "}";
        return request(port_, "POST", "/print", {{"Origin", std::string(origin)}}, body);
    }
    std::string logged() const { return read_file(log_); }

    TempDir dir_;
    std::string log_ = dir_.file("agent.log");
    std::uint16_t port_ = free_port();
    TcpSink sink_;
    AgentProcess agent_{{"--port", std::to_string(port_), "--log", log_}};
};

const std::string PLAIN = "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":3}";
const std::string DUPLICATE = "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":3,\"duplicate\":true}";

TEST_F(AgentJobIds, RetryAfterSuccessIsAnsweredWithoutPrinting) {
    EXPECT_EQ(post(",\"jobId\":\"sale-1042\"").body, PLAIN);
    EXPECT_EQ(post(",\"jobId\":\"sale-1042\"").body, DUPLICATE);
    EXPECT_EQ(sink_.wait_for_jobs(1, std::chrono::seconds(5)).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink_.connections_accepted(), 1u);
    EXPECT_NE(
        logged().find("] printed 3 bytes via tcp -> 127.0.0.1:" + std::to_string(sink_.port()) +
                      " (Tavrel POS receipt) [job sale-1042]\n"),
        std::string::npos)
        << logged();
    EXPECT_NE(logged().find("] skipped duplicate job sale-1042 from http://localhost:3000\n"),
              std::string::npos)
        << logged();
}

// A request without an Origin (a program, not a page) is named as such in the log.
TEST_F(AgentJobIds, ADuplicateWithoutAnOriginIsLoggedAsSuch) {
    const std::string body =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink_.port()) +
        "},\"data\":[27,64,10],\"jobId\":\"sale-9\"}";
    EXPECT_EQ(request(port_, "POST", "/print", {}, body).body, PLAIN);
    EXPECT_EQ(request(port_, "POST", "/print", {}, body).body, DUPLICATE);
    EXPECT_NE(logged().find("] skipped duplicate job sale-9 (no origin)\n"), std::string::npos)
        << logged();
    EXPECT_EQ(logged().find(" from -"), std::string::npos) << logged();
}

TEST_F(AgentJobIds, RetryAfterFailurePrints) {
    RefusingPort refusing;
    EXPECT_EQ(post(",\"jobId\":\"sale-7\"", "http://localhost:3000", refusing.port()).status, 502);
    EXPECT_EQ(post(",\"jobId\":\"sale-7\"").body, PLAIN);
    EXPECT_EQ(sink_.wait_for_jobs(1, std::chrono::seconds(5)).size(), 1u);
}

TEST_F(AgentJobIds, ConcurrentRequestsWithOneIdPrintOnce) {
    std::vector<std::future<HttpAnswer>> answers;
    for (int i = 0; i < 8; ++i)
        answers.push_back(
            std::async(std::launch::async, [&] { return post(",\"jobId\":\"x:1\""); }));
    int plain = 0;
    int duplicates = 0;
    for (auto& answer : answers) {
        const std::string body = answer.get().body;
        plain += body == PLAIN;
        duplicates += body == DUPLICATE;
    }
    EXPECT_EQ(plain, 1);
    EXPECT_EQ(duplicates, 7);
    EXPECT_EQ(sink_.wait_for_jobs(1, std::chrono::seconds(5)).size(), 1u);
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    EXPECT_EQ(sink_.connections_accepted(), 1u);
}

TEST_F(AgentJobIds, EachOriginHasItsOwnIds) {
    EXPECT_EQ(post(",\"jobId\":\"same\"", "http://localhost:3000").body, PLAIN);
    EXPECT_EQ(post(",\"jobId\":\"same\"", "https://app.tavrelpos.com").body, PLAIN);
    EXPECT_EQ(sink_.wait_for_jobs(2, std::chrono::seconds(5)).size(), 2u);
}

TEST_F(AgentJobIds, InvalidIdIsRefusedAndOtherKindsCountAsMissing) {
    const std::string invalid =
        "{\"ok\":false,\"error\":\"Invalid jobId: use 1 to 64 letters, digits, '-', '_', '.' or "
        "':'.\"}";
    for (const char* member : {",\"jobId\":\"\"", ",\"jobId\":\"a b\"", ",\"jobId\":\"a\\nb\""}) {
        const HttpAnswer a = post(member);
        EXPECT_EQ(a.status, 400) << member;
        EXPECT_EQ(a.body, invalid) << member;
    }
    // Checked right after the body parses, before the print data.
    EXPECT_EQ(request(port_, "POST", "/print", {}, "{\"jobId\":\"no/slash\"}").body, invalid);
    // A number is no job id: each such job prints, and logs as one without an id.
    EXPECT_EQ(post(",\"jobId\":42").body, PLAIN);
    EXPECT_EQ(post(",\"jobId\":42").body, PLAIN);
    EXPECT_EQ(sink_.wait_for_jobs(2, std::chrono::seconds(5)).size(), 2u);
    EXPECT_EQ(logged().find("[job"), std::string::npos) << logged();
}

}  // namespace
}  // namespace tavrel::test
