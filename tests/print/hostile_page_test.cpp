// What a hostile page (or a careless local program) can send: overlong texts, long routes, origins
// and hosts, and bodies announced but trickled. The agent answers small, logs small and keeps
// printing real jobs.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "agent_constants.h"
#include "http/print_endpoint.h"
#include "http/printer_request.h"
#include "http/request_reader.h"
#include "platform/socket.h"
#include "support/event_log_fixture.h"
#include "support/http_client.h"
#include "support/print_requests.h"
#include "support/tcp_sink.h"
#include "support/test_server.h"

namespace tavrel {
namespace {

using test::error_body;
using test::HttpAnswer;
using test::longest_line;
using test::post_print;

class HostilePage : public test::EventLogFixture {
  protected:
    test::TestServer server_;
    test::TcpSink sink_;
    std::string sink_printer(std::string_view extra = "") const {
        return "\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink_.port()) +
               std::string(extra) + "}";
    }
};

// Each text at its bound prints; one byte more is refused before anything is sent or logged.
TEST_F(HostilePage, OverlongJobTextsAreRefusedWithAClearMessage) {
    const std::string e_acute = "\xC3\xA9";
    std::string doc_at_bound;
    for (int i = 0; i < 128; ++i)
        doc_at_bound += e_acute;  // 256 bytes, 128 characters
    struct Case {
        std::string body;
        int status;
        std::string body_or_log;  // the answer for a refusal, the log tail for a print
    };
    const Case cases[] = {
        {"{\"printer\":{\"ip\":\"" + std::string(254, 'a') + "\"},\"data\":[1]}", 400,
         error_body(IP_TOO_LONG)},
        {"{\"printer\":{\"osPrinterName\":\"" + std::string(256, 'P') + "\"},\"data\":[1]}", 400,
         error_body(PRINTER_NAME_TOO_LONG)},
        {"{" + sink_printer() + ",\"docName\":\"" + std::string(257, 'd') + "\",\"data\":[1]}", 400,
         error_body(DOC_NAME_TOO_LONG)},
        {"{" + sink_printer() + ",\"docName\":\"" + doc_at_bound + "x\",\"data\":[1]}", 400,
         error_body(DOC_NAME_TOO_LONG)},
        // Escapes count as the bytes they stand for.
        {"{" + sink_printer() + ",\"docName\":\"" + std::string(128, 'd') +
             [] {
                 std::string s;
                 for (int i = 0; i < 129; ++i)
                     s += "\\u0001";
                 return s;
             }() +
             "\",\"data\":[1]}",
         400, error_body(DOC_NAME_TOO_LONG)},
        // A text of another kind is no text: the default applies.
        {"{" + sink_printer() + ",\"docName\":[\"" + std::string(300, 'd') + "\"],\"data\":[1]}",
         200, "(Tavrel POS receipt)\n"},
        {"{" + sink_printer() + ",\"docName\":\"" + doc_at_bound + "\",\"data\":[1]}", 200,
         "(" + doc_at_bound + ")\n"},
        {"{" + sink_printer(",\"osPrinterName\":\"" + std::string(255, 'P') + "\"") +
             ",\"transport\":\"tcp\",\"data\":[1]}",
         200, "-> " + std::string(255, 'P') + " (Tavrel POS receipt)\n"},
    };
    std::size_t printed = 0;
    for (const Case& c : cases) {
        const HttpAnswer a = post_print(server_.port(), c.body);
        EXPECT_EQ(a.status, c.status) << c.body.substr(0, 120) << "\n" << a.body;
        if (c.status == 400) {
            EXPECT_EQ(a.body, c.body_or_log);
        } else {
            ++printed;
            EXPECT_NE(logged().find(c.body_or_log), std::string::npos) << logged();
        }
    }
    EXPECT_EQ(sink_.wait_for_jobs(printed, std::chrono::seconds(10)).size(), printed);
    EXPECT_EQ(logged().find("] print failed"), std::string::npos) << logged();
}

// The printer status request names the printer in its answers too: the same bounds hold there.
TEST_F(HostilePage, OverlongPrinterNamesAreRefusedByTheStatusRequest) {
    const std::string escaped_name = [&] {
        std::string s;
        for (int i = 0; i < 4096; ++i)
            s += "\\u0001";
        return s;
    }();
    struct Case {
        std::string body;
        std::string answer;
    };
    const Case cases[] = {
        {"{\"printer\":{\"ip\":\"" + std::string(254, 'a') + "\"}}", error_body(IP_TOO_LONG)},
        {"{\"printer\":{\"osPrinterName\":\"" + std::string(256, 'P') + "\"}}",
         error_body(PRINTER_NAME_TOO_LONG)},
        {"{\"printer\":{\"osPrinterName\":\"" + escaped_name + "\"}}",
         error_body(PRINTER_NAME_TOO_LONG)},
    };
    for (const Case& c : cases) {
        const HttpAnswer a = test::request(server_.port(), "POST", "/printer-status",
                                           {{"Origin", "http://localhost:3000"}}, c.body);
        EXPECT_EQ(a.status, 400) << c.body.substr(0, 120);
        EXPECT_EQ(a.body, c.answer);
    }
    EXPECT_EQ(logged().find("printer status failed"), std::string::npos) << logged();
}

// Long routes, methods, origins and hosts come back in answers and the log only as an excerpt.
TEST_F(HostilePage, PageTextInAnswersAndLogIsCut) {
    // An excerpt of 200 bytes, each escaped to at most six in an answer and four in the log.
    constexpr std::size_t SMALL = 1536;
    const std::string long_route = "/" + std::string(8000, 'r');
    const std::string control_origin = "https://evil.example/" + std::string(7000, '\x01');
    const std::string long_host = std::string(7000, 'h') + ".example";
    struct Case {
        std::string raw_request;
        int status;
        bool answer_names_it;  // only the log names the route of a refused origin
    };
    const Case cases[] = {
        {"GET " + long_route + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, true},
        {std::string(7000, 'M') + " /print HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404, true},
        {"POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: " + control_origin +
             "\r\nContent-Length: 0\r\n\r\n",
         403, true},
        {"GET " + long_route +
             " HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n\r\n",
         403, false},
        {"GET /health HTTP/1.1\r\nHost: " + long_host + "\r\n\r\n", 403, true},
    };
    for (const Case& c : cases) {
        const HttpAnswer a =
            test::parse_answer(test::send_and_receive(server_.port(), c.raw_request));
        EXPECT_EQ(a.status, c.status) << c.raw_request.substr(0, 80);
        EXPECT_LT(a.body.size(), SMALL) << a.body.substr(0, 200);
        EXPECT_EQ(a.body.find(" more bytes]") != std::string::npos, c.answer_names_it)
            << a.body.substr(0, 300);
    }
    const std::string log = logged();
    EXPECT_LT(longest_line(log), SMALL) << log.substr(0, 2000);
    EXPECT_NE(log.find("from disallowed origin https://evil.example/\\x01"), std::string::npos)
        << log.substr(0, 2000);
    EXPECT_NE(log.find(" more bytes]"), std::string::npos) << log.substr(0, 2000);
}

// Announced bytes cost nothing until they arrive: local programs that announce the largest body
// and then trickle cannot lock real print jobs out of the memory budget.
TEST_F(HostilePage, TricklingAnnouncedBodiesDoNotLockOutARealPrint) {
    // Every connection slot but two (one for the real job, one for the job before it still
    // ending), each announcing the largest body: together far more than the budget.
    constexpr std::size_t TRICKLERS = MAX_IN_FLIGHT - 2;
    static_assert(TRICKLERS * MAX_BODY_BYTES > REQUEST_MEMORY_BUDGET_BYTES);
    const std::string head =
        "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: "
        "http://localhost:3000\r\nContent-Length: " +
        std::to_string(MAX_BODY_BYTES) + "\r\n\r\n{";
    std::vector<platform::Socket> tricklers;
    for (std::size_t i = 0; i < TRICKLERS; ++i) {
        auto socket = platform::connect_to_loopback(server_.port());
        ASSERT_TRUE(socket.has_value());
        ASSERT_TRUE(platform::send_all(*socket, head).has_value());
        tricklers.push_back(std::move(*socket));
    }
    // The agent reads every head (and reserves, were it to reserve the announced length).
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (int round = 0; round < 2; ++round) {
        for (const platform::Socket& trickler : tricklers)
            EXPECT_TRUE(platform::send_all(trickler, " ").has_value());
        const HttpAnswer a = post_print(server_.port(), "{" + sink_printer() + ",\"data\":[65]}");
        EXPECT_EQ(a.status, 200) << a.body;
    }
    EXPECT_EQ(sink_.wait_for_jobs(2, std::chrono::seconds(10)),
              (std::vector<std::string>{"A", "A"}));
    EXPECT_EQ(logged().find("the memory for large requests is in use"), std::string::npos)
        << logged().substr(0, 2000);
    tricklers.clear();
    EXPECT_TRUE(server_.wait_until_idle());
}

}  // namespace
}  // namespace tavrel
