// POST /print through the agent's real accept loop, with a raw TCP sink standing in for the
// printer.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <random>
#include <string>
#include <vector>

#include "http/print_endpoint.h"
#include "support/event_log_fixture.h"
#include "support/http_client.h"
#include "support/print_requests.h"
#include "support/tcp_sink.h"
#include "support/test_server.h"

namespace tavrel {
namespace {

using test::base64_of;
using test::error_body;
using test::HttpAnswer;
using test::post_print;

std::string every_byte_value() {
    std::string bytes;
    for (int i = 0; i < 256; ++i)
        bytes += static_cast<char>(i);
    return bytes;
}

class PrintEndpoint : public test::EventLogFixture {
  protected:
    test::TestServer server_;
    test::TcpSink sink_;
    std::string sink_address() const { return "127.0.0.1:" + std::to_string(sink_.port()); }
    std::string printer() const {
        return "\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink_.port()) + "}";
    }
};

TEST_F(PrintEndpoint, EveryByteValueReachesTheNetworkPrinterUnchanged) {
    ASSERT_TRUE(sink_.listening()) << sink_.error();
    const std::string bytes = every_byte_value();
    const HttpAnswer a = post_print(
        server_.port(), "{" + printer() + ",\"dataBase64\":\"" + base64_of(bytes) + "\"}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":256}");
    EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    const auto jobs = sink_.wait_for_jobs(1, std::chrono::seconds(10));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], bytes);
    EXPECT_NE(logged().find("] printed 256 bytes via tcp -> " + sink_address() +
                            " (Tavrel POS receipt)\n"),
              std::string::npos)
        << logged();
}

TEST_F(PrintEndpoint, NumberArrayIsClampedToBytes) {
    const HttpAnswer a = post_print(
        server_.port(),
        "{" + printer() + ",\"docName\":\"\",\"data\":[300,-5,65.9,\"A\",null,[1],1e400,-1e400]}");
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":8}");
    const auto jobs = sink_.wait_for_jobs(1, std::chrono::seconds(10));
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], std::string("\xFF\x00\x41\x00\x00\x00\xFF\x00", 8));
    EXPECT_NE(logged().find("] printed 8 bytes via tcp -> " + sink_address() + " ()\n"),
              std::string::npos)
        << logged();
}

// Requests answered without reaching a printer: nothing is logged and nothing is sent.
TEST_F(PrintEndpoint, RefusalsAreAnsweredWithoutALogLine) {
    const std::string p = printer();
    const std::pair<std::string, HttpAnswer> cases[] = {
        {"", {400, {}, error_body("Invalid JSON body: Unexpected end of input.")}},
        {"{\"data\":[27,64,10]}",
         {502,
          {},
          error_body("No IP address and no Windows printer name were supplied for this printer.")}},
        {"{" + p + ",\"data\":[]}", {400, {}, error_body("No print data was supplied.")}},
        {"{" + p + "}", {400, {}, error_body("No print data was supplied.")}},
        {"{" + p + ",\"data\":\"AAA\"}", {400, {}, error_body("No print data was supplied.")}},
        {"{" + p + ",\"dataBase64\":\"====\"}",
         {400, {}, error_body("No print data was supplied.")}},
        {"{" + p + ",\"dataBase64\":\" \\r\\n\"}",
         {400, {}, error_body("No print data was supplied.")}},
        {"{" + p + ",\"dataBase64\":\"TWFuTWFu*\"}",
         {400,
          {},
          error_body("Invalid base64 payload: Invalid base64 character '*' at position 8.")}},
        {"[1,2,3]", {400, {}, error_body("No print data was supplied.")}},
        {"\"text\"", {400, {}, error_body("No print data was supplied.")}},
        {"{\"data\":[1]} x",
         {400, {}, error_body("Invalid JSON body: Unexpected trailing content at position 13.")}},
        {"{\"printer\":{\"osPrinterName\":\"  \",\"ip\":\" \\t\"},\"data\":[1]}",
         {502,
          {},
          error_body("No IP address and no Windows printer name were supplied for this printer.")}},
        // The body buffer must survive any nesting, and the answer says where it went too deep.
        {std::string(4 * 1024 * 1024, '['),
         {400,
          {},
          error_body("Invalid JSON body: Nesting deeper than 512 levels at position 512.")}},
    };
    for (const auto& [body, expected] : cases) {
        const HttpAnswer a = post_print(server_.port(), body);
        EXPECT_EQ(a.status, expected.status) << body.substr(0, 80);
        EXPECT_EQ(a.body, expected.body) << body.substr(0, 80);
    }
    EXPECT_EQ(logged(), "");
    EXPECT_EQ(sink_.connections_accepted(), 0u);
}

// Which transport and address a job reaches, and how the log names its printer.
TEST_F(PrintEndpoint, TransportChoiceAndPrinterLabel) {
    const std::string port = std::to_string(sink_.port());
    struct Case {
        std::string body;
        std::string log_tail;  // what follows "printed 1 bytes via tcp -> "
    };
    const Case cases[] = {
        {"{\"transport\":\"TCP\",\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + port +
             "},\"data\":[1]}",
         "127.0.0.1:" + port + " (Tavrel POS receipt)"},
        {"{\"printer\":{\"osPrinterName\":\"   \",\"ip\":\"127.0.0.1\",\"port\":" + port +
             "},\"data\":[1],\"docName\":\"Table 4\"}",
         "    (Table 4)"},
        {"{\"transport\":\"tcp\",\"printer\":{\"osPrinterName\":\"EPSON TM-T20\",\"ip\":"
         "\"127.0.0.1\",\"port\":" +
             port + "},\"data\":[1]}",
         "EPSON TM-T20 (Tavrel POS receipt)"},
        {"{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + port +
             ".9},\"data\":[1],\"docName\":"
             "\"Line\\nbreak \\u001b[2J\"}",
         "127.0.0.1:" + port + " (Line\\nbreak \\x1b[2J)"},
        {"{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + port +
             ",\"port\":1},\"data\":[1],\"docName\":\"caf\xC3\xA9 \xFF\"}",
         "127.0.0.1:" + port + " (caf\xC3\xA9 \xEF\xBF\xBD)"},
    };
    for (const Case& c : cases) {
        const HttpAnswer a = post_print(server_.port(), c.body);
        EXPECT_EQ(a.status, 200) << c.body << "\n" << a.body;
        EXPECT_NE(logged().find("] printed 1 bytes via tcp -> " + c.log_tail + "\n"),
                  std::string::npos)
            << c.log_tail << "\n"
            << logged();
    }
    EXPECT_EQ(sink_.wait_for_jobs(std::size(cases), std::chrono::seconds(10)).size(),
              std::size(cases));
}

TEST_F(PrintEndpoint, TransportFailuresAre502AndLogged) {
    test::RefusingPort refusing;
    const std::string closed = std::to_string(refusing.port());
    struct Case {
        std::string body;
        std::string message_start;
        std::string label;
    };
    const Case cases[] = {
        {"{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + closed + "},\"data\":[1]}",
         "Could not connect to 127.0.0.1:" + closed + ": Connection refused (os error 111)",
         "127.0.0.1:" + closed},
        // Port 0 stands for 9100: the log names the port the agent tried, not the page's 0.
        {"{\"printer\":{\"ip\":\"printer.invalid\",\"port\":0},\"data\":[1]}",
         "Could not resolve printer.invalid:9100", "printer.invalid:9100"},
        {"{\"transport\":\"spooler\",\"printer\":{\"ip\":\"127.0.0.1\"},\"data\":[1]}",
         "No Windows printer name was supplied for this printer.", "127.0.0.1:9100"},
        {"{\"transport\":\"spooler\",\"data\":[1]}",
         "No Windows printer name was supplied for this printer.", "?:9100"},
        {"{\"transport\":\"tcp\",\"printer\":{\"ip\":\"printer.invalid\\nforged\"},\"data\":[1]}",
         "Could not resolve printer.invalid\\nforged:9100", "printer.invalid\\nforged:9100"},
    };
    for (const Case& c : cases) {
        const HttpAnswer a = post_print(server_.port(), c.body);
        EXPECT_EQ(a.status, 502) << c.body;
        EXPECT_TRUE(a.body.starts_with("{\"ok\":false,\"error\":\"" + c.message_start)) << a.body;
        EXPECT_NE(logged().find("] print failed (" + c.label + "): " + c.message_start),
                  std::string::npos)
            << logged();
    }
    // One event, one line: the forged line break stays inside its line.
    EXPECT_EQ(logged().find("\nforged"), std::string::npos);
}

// Printers that fail once bytes of a job went out: nobody can tell whether the receipt printed,
// so the answer says so and the job id is kept, so that a retry never prints the sale again.
TEST_F(PrintEndpoint, JobThatMayHavePrintedKeepsItsIdAndItsRetryIsNeverPrinted) {
    using namespace std::chrono_literals;
    struct Case {
        std::string printer;
        test::SinkOptions options;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"reads a receipt, then resets", test::resets_after_reading(3), 3},
        {"reads 64 KiB, then resets", test::resets_after_reading(64 * 1024), 64 * 1024},
        {"never reads, closes 50 ms after the job came",
         test::SinkOptions{.mode = test::SinkMode::close_unread, .close_after = 50ms}, 3},
    };
    constexpr std::size_t JOBS = 4;  // each a sale of its own
    // A stand-in that a busy machine ran only after the agent had closed the connection is no
    // such printer: its job is printed, and another sale is tried, up to a bound.
    constexpr std::size_t MOST_TRIES = 5 * JOBS;
    const std::string refused =
        "{\"ok\":false,\"error\":\"This receipt may already have printed: the printer's "
        "connection failed while it was being sent. Check the printer; print it again with a new "
        "job id if it did not.\",\"maybePrinted\":true}";
    std::size_t all_failed = 0;
    std::size_t all_late = 0;
    for (std::size_t n = 0; n < std::size(cases); ++n) {
        const Case& c = cases[n];
        test::TcpSink printer(c.options);
        ASSERT_TRUE(printer.listening()) << printer.error();
        const std::string address = "127.0.0.1:" + std::to_string(printer.port());
        const std::string target =
            "\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(printer.port()) + "}";
        const std::string data = base64_of(std::string(c.bytes, 'R'));
        std::size_t failed = 0;
        std::size_t tries = 0;
        for (; failed < JOBS && tries < MOST_TRIES; ++tries) {
            const std::string id = "sale-" + std::to_string(n) + "-" + std::to_string(tries);
            const std::string body =
                "{" + target + ",\"jobId\":\"" + id + "\",\"dataBase64\":\"" + data + "\"}";
            const std::size_t late_before = printer.given_up_late();
            const HttpAnswer first = post_print(server_.port(), body);
            const HttpAnswer retry = post_print(server_.port(), body);
            // The connection has ended at the printer (a retry that reached it adds its own).
            ASSERT_GE(printer.wait_for_jobs(tries + 1, 5s).size(), tries + 1) << c.printer;
            if (printer.given_up_late() != late_before) {
                continue;
            }
            ++failed;
            EXPECT_EQ(first.status, 502) << c.printer << ": " << first.body;
            EXPECT_TRUE(
                first.body.starts_with("{\"ok\":false,\"error\":\"Failed to send print "
                                       "data to " +
                                       address + ": "))
                << c.printer << ": " << first.body;
            EXPECT_TRUE(first.body.ends_with(". Part of the receipt may have printed.\"}"))
                << c.printer << ": " << first.body;
            EXPECT_EQ(retry.status, 409) << c.printer << ": " << retry.body;
            EXPECT_EQ(retry.body, refused) << c.printer;
        }
        ASSERT_EQ(failed, JOBS) << c.printer << ": the stand-in was late " << tries - failed
                                << " times";
        EXPECT_EQ(printer.connections_accepted(), tries)
            << c.printer << ": a retry reached the printer";
        all_failed += failed;
        all_late += tries - failed;
        const std::string log = logged();
        EXPECT_EQ(test::count_logged(log, "] print failed (" + address + "): Failed to send"),
                  failed)
            << log;
        EXPECT_EQ(test::count_logged(log, "] refused job sale-" + std::to_string(n) + "-"), failed)
            << log;
        EXPECT_EQ(test::count_logged(log,
                                     ": it may have printed before the printer's connection "
                                     "failed"),
                  all_failed)
            << log;
        EXPECT_EQ(test::count_logged(log, "] printed "), all_late) << log;
    }
}

// Jobs are neither queued nor serialised: each one reaches the printer whole and unmixed.
TEST_F(PrintEndpoint, ConcurrentJobsToOnePrinterArriveWholeAndUnmixed) {
    constexpr int JOBS = 8;
    std::vector<std::string> payloads;
    std::mt19937 random(7);
    for (int i = 0; i < JOBS; ++i) {
        std::string bytes(200000 + i * 1000, '\0');
        for (char& b : bytes)
            b = static_cast<char>(random());
        payloads.push_back(std::move(bytes));
    }
    std::vector<std::future<HttpAnswer>> answers;
    for (const std::string& bytes : payloads) {
        answers.push_back(std::async(std::launch::async, [&] {
            return post_print(server_.port(),
                              "{" + printer() + ",\"dataBase64\":\"" + base64_of(bytes) + "\"}");
        }));
    }
    for (auto& answer : answers)
        EXPECT_EQ(answer.get().status, 200);
    auto jobs = sink_.wait_for_jobs(JOBS, std::chrono::seconds(20));
    std::ranges::sort(jobs);
    std::ranges::sort(payloads);
    EXPECT_EQ(jobs, payloads);
}

}  // namespace
}  // namespace tavrel
