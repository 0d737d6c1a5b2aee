// POST /printer-status and POST /print with "checkStatus" through the agent's real accept loop,
// with TCP printer stand-ins that answer the ESC/POS status requests in a chosen state.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "support/cups_queue.h"
#include "support/event_log_fixture.h"
#include "support/http_client.h"
#include "support/print_requests.h"
#include "support/tcp_sink.h"
#include "support/test_server.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::HttpAnswer;
using test::StatusAnswer;

const std::string kRequests = test::escpos_status_requests();
// A printer that does not answer the first request is asked nothing more.
const std::string kFirstRequest = test::first_escpos_status_request();

HttpAnswer post(std::uint16_t port, const std::string& path, std::string_view body) {
    return test::request(port, "POST", path, {{"Origin", "http://localhost:3000"}}, body);
}

std::string printer_of(const test::TcpSink& sink) {
    return "\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink.port()) + "}";
}

struct StateCase {
    StatusAnswer state;
    std::string status_json;
};
const std::vector<StateCase> kStates{
    {StatusAnswer::ready, R"({"ready":true,"reasons":[],"source":"printer"})"},
    {StatusAnswer::paper_low, R"({"ready":true,"reasons":["paper-low"],"source":"printer"})"},
    {StatusAnswer::paper_out, R"({"ready":false,"reasons":["paper-out"],"source":"printer"})"},
    {StatusAnswer::cover_open, R"({"ready":false,"reasons":["cover-open"],"source":"printer"})"},
    {StatusAnswer::offline, R"({"ready":false,"reasons":["offline"],"source":"printer"})"},
    {StatusAnswer::silent, R"({"ready":null,"reasons":[],"source":"printer"})"},
    {StatusAnswer::garbage, R"({"ready":null,"reasons":[],"source":"printer"})"},
    // Out of paper, but with three bytes to the first request: no status reply.
    {StatusAnswer::several_bytes, R"({"ready":null,"reasons":[],"source":"printer"})"},
};

class PrinterStatusEndpoint : public test::EventLogFixture {
  protected:
    test::TestServer server_;
};

TEST_F(PrinterStatusEndpoint, NetworkPrinterIsAskedAndNothingIsPrinted) {
    for (const auto& c : kStates) {
        test::TcpSink printer(test::SinkOptions{.status = c.state});
        ASSERT_TRUE(printer.listening());
        const HttpAnswer a =
            post(server_.port(), "/printer-status", "{" + printer_of(printer) + "}");
        EXPECT_EQ(a.status, 200) << a.body;
        EXPECT_EQ(a.body, "{\"ok\":true,\"printerStatus\":" + c.status_json + "}");
        EXPECT_EQ(a.header("Access-Control-Allow-Origin"), "http://localhost:3000");
        const auto jobs = printer.wait_for_jobs(1, 5s);
        ASSERT_EQ(jobs.size(), 1u);
        const bool reports = c.status_json.find("null") == std::string::npos;
        EXPECT_EQ(jobs[0], reports ? kRequests : kFirstRequest)
            << "only the status requests may reach the printer";
    }
}

TEST_F(PrinterStatusEndpoint, FailuresAnswerAsPrintingDoes) {
    test::RefusingPort refusing;
    const std::string closed = std::to_string(refusing.port());
    const std::vector<std::string> printers{
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + closed + "}",
        "{\"printer\":{\"ip\":\"printer.invalid\"}",
        "{\"printer\":{}",
        "{\"transport\":\"spooler\",\"printer\":{\"ip\":\"127.0.0.1\"}",
        "{\"printer\":{\"osPrinterName\":\"No such queue for tavrel\"}",
        "{\"printer\":{\"osPrinterName\":\"tavrel_status_no_such_queue\"}",
        "{\"printer\":",
    };
    for (const std::string& p : printers) {
        const bool complete = p.starts_with("{\"") && p.back() == '}';
        const HttpAnswer status =
            post(server_.port(), "/printer-status", p + (complete ? "}" : ""));
        const HttpAnswer print =
            post(server_.port(), "/print", p + (complete ? ",\"data\":[1]}" : ""));
        EXPECT_NE(status.status, 200) << p << "\n" << status.body;
        EXPECT_EQ(status.status, print.status) << p << "\n" << status.body;
        EXPECT_EQ(status.body, print.body) << p;
    }
    // Without data to check first, a body that names no printer is answered as printing answers
    // a job with data and no printer.
    const HttpAnswer no_printer = post(server_.port(), "/printer-status", "[]");
    EXPECT_EQ(no_printer.status, 502);
    EXPECT_EQ(no_printer.body,
              "{\"ok\":false,\"error\":\"No IP address and no Windows printer name were "
              "supplied for this printer.\"}");
}

TEST_F(PrinterStatusEndpoint, CheckedJobForAPrinterThatIsNotReadyIsHeldBackWith409) {
    test::TcpSink printer(test::SinkOptions{.status = StatusAnswer::paper_out});
    ASSERT_TRUE(printer.listening());
    const std::string address = "127.0.0.1:" + std::to_string(printer.port());
    const std::string body =
        "{" + printer_of(printer) + ",\"checkStatus\":true,\"jobId\":\"sale-17\",\"data\":[65,10]}";
    const HttpAnswer held = post(server_.port(), "/print", body);
    EXPECT_EQ(held.status, 409);
    EXPECT_EQ(held.body, "{\"ok\":false,\"error\":\"The printer " + address +
                             " is not ready: out of paper. Load paper, then print again.\","
                             "\"printerStatus\":{\"ready\":false,\"reasons\":[\"paper-out\"],"
                             "\"source\":\"printer\"}}");
    EXPECT_EQ(held.header("Access-Control-Allow-Origin"), "http://localhost:3000");
    auto jobs = printer.wait_for_jobs(1, 5s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], kRequests) << "no byte of the job may reach a printer that is not ready";
    EXPECT_NE(logged().find("] held back a print job: " + address + " is not ready ("),
              std::string::npos)
        << logged();

    // Paper loaded: the same job id prints, since the held-back job was never printed.
    printer.set_status_answer(StatusAnswer::ready);
    const HttpAnswer printed = post(server_.port(), "/print", body);
    EXPECT_EQ(printed.status, 200) << printed.body;
    EXPECT_EQ(printed.body,
              "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":2,\"printerStatus\":"
              "{\"ready\":true,\"reasons\":[],\"source\":\"printer\"}}");
    jobs = printer.wait_for_jobs(2, 5s);
    ASSERT_EQ(jobs.size(), 2u);
    EXPECT_EQ(jobs[1], kRequests + "A\n" + kRequests);
}

TEST_F(PrinterStatusEndpoint, CheckedJobAnswersCarryTheStatusOrNull) {
    struct Case {
        StatusAnswer state;
        std::string answer_tail;
        std::string printed;
    };
    const std::vector<Case> cases{
        {StatusAnswer::paper_low,
         R"(,"printerStatus":{"ready":true,"reasons":["paper-low"],"source":"printer"}})",
         kRequests + "A\n" + kRequests},
        {StatusAnswer::silent, R"(,"printerStatus":null})", kFirstRequest + "A\n"},
        {StatusAnswer::garbage, R"(,"printerStatus":null})", kFirstRequest + "A\n"},
        {StatusAnswer::several_bytes, R"(,"printerStatus":null})", kFirstRequest + "A\n"},
    };
    for (const auto& c : cases) {
        test::TcpSink printer(test::SinkOptions{.status = c.state});
        ASSERT_TRUE(printer.listening());
        const HttpAnswer a =
            post(server_.port(), "/print",
                 "{" + printer_of(printer) + ",\"checkStatus\":true,\"data\":[65,10]}");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":2" + c.answer_tail);
        const auto jobs = printer.wait_for_jobs(1, 5s);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0], c.printed);
    }
}

TEST_F(PrinterStatusEndpoint, WithoutCheckStatusNothingChanges) {
    for (const std::string check : {"", ",\"checkStatus\":false", ",\"checkStatus\":\"yes\""}) {
        test::TcpSink printer(test::SinkOptions{.status = StatusAnswer::paper_out});
        ASSERT_TRUE(printer.listening());
        const HttpAnswer a =
            post(server_.port(), "/print", "{" + printer_of(printer) + check + ",\"data\":[65]}");
        EXPECT_EQ(a.status, 200);
        EXPECT_EQ(a.body, "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":1}");
        const auto jobs = printer.wait_for_jobs(1, 5s);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0], "A");
    }
}

// ---------------------------------------------------------------------------------------------
// Installed printers: the CUPS scheduler's view.

class SpoolerStatus : public PrinterStatusEndpoint {
  protected:
    void SetUp() override {
        PrinterStatusEndpoint::SetUp();
        // Gated like the other CUPS tests: scripts/cups-test-server.sh starts the scheduler, the
        // queues and the state backend, and names a queue here.
        if (std::getenv("TAVREL_TEST_PRINTER") == nullptr) {
            GTEST_SKIP() << "TAVREL_TEST_PRINTER is not set: start a test print server "
                            "(scripts/cups-test-server.sh start QUEUE) and set it";
        }
    }
    HttpAnswer status_of(const std::string& queue) {
        return post(server_.port(), "/printer-status",
                    "{\"printer\":{\"osPrinterName\":\"" + queue + "\"}}");
    }
    // Polls until the status body holds `wanted` (a backend reports its state while its job
    // runs), at most 15 s.
    HttpAnswer status_once_it_shows(const std::string& queue, const std::string& wanted) {
        HttpAnswer a = status_of(queue);
        for (int i = 0; i < 150 && a.body.find(wanted) == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            a = status_of(queue);
        }
        return a;
    }
};

TEST_F(SpoolerStatus, QueueStateAcceptanceAndQueuedJobs) {
    test::TcpSink sink;
    test::CupsTestQueue queue(test::unique_queue_name("tavrel_status"), sink.port());
    ASSERT_TRUE(queue.created()) << "is a CUPS scheduler running?";
    const std::string name = queue.name();
    HttpAnswer a = status_of(name);
    EXPECT_EQ(a.body, R"({"ok":true,"printerStatus":{"ready":true,"reasons":[],)"
                      R"("source":"spooler","queuedJobs":0}})");

    // Paused: the job waits in the queue and is counted.
    ASSERT_TRUE(test::run_program({"cupsdisable", name}));
    const HttpAnswer printed =
        post(server_.port(), "/print",
             "{\"printer\":{\"osPrinterName\":\"" + name + "\"},\"data\":[65]}");
    EXPECT_EQ(printed.status, 200) << printed.body;
    a = status_once_it_shows(name, "\"queuedJobs\":1");
    EXPECT_EQ(a.body, R"({"ok":true,"printerStatus":{"ready":false,"reasons":["paused"],)"
                      R"("source":"spooler","queuedJobs":1}})");
    const HttpAnswer held = post(
        server_.port(), "/print",
        "{\"printer\":{\"osPrinterName\":\"" + name + "\"},\"checkStatus\":true,\"data\":[66]}");
    EXPECT_EQ(held.status, 409);
    EXPECT_EQ(held.body, "{\"ok\":false,\"error\":\"The printer \\\"" + name +
                             "\\\" is not ready: paused. Resume the printer in the list of "
                             "printers, then print again.\",\"printerStatus\":{\"ready\":false,"
                             "\"reasons\":[\"paused\"],\"source\":\"spooler\",\"queuedJobs\":1}}");

    // Enabled again but refusing jobs.
    ASSERT_TRUE(test::run_program({"cupsenable", name}));
    ASSERT_TRUE(test::run_program({"cupsreject", name}));
    a = status_once_it_shows(name, "not-accepting-jobs");
    EXPECT_NE(a.body.find(R"("ready":false,"reasons":["not-accepting-jobs"])"), std::string::npos)
        << a.body;
    EXPECT_EQ(sink.wait_for_jobs(1, 15s).size(), 1u) << "the paused job was printed";
}

TEST_F(SpoolerStatus, BackendReportsOfThePrinterItselfAreSeen) {
    ASSERT_TRUE(std::filesystem::exists(test::STATE_BACKEND_PATH))
        << "scripts/cups-test-server.sh start installs the test backend";
    struct Case {
        std::string reported;  // what the backend reports
        std::string reasons;
        std::string words;
    };
    const std::vector<Case> cases{
        {"media-empty-error", R"(["paper-out"])", "out of paper. Load paper"},
        {"door-open-error", R"(["cover-open"])", "cover open. Close the printer's cover"},
    };
    for (const auto& c : cases) {
        test::CupsTestQueue queue(test::unique_queue_name("tavrel_state"),
                                  "tavrel-state:/" + c.reported);
        ASSERT_TRUE(queue.created());
        const std::string printer = "{\"printer\":{\"osPrinterName\":\"" + queue.name() + "\"}";
        // The first job runs the backend, which reports the printer's state as it takes the job.
        EXPECT_EQ(post(server_.port(), "/print", printer + ",\"data\":[65]}").status, 200);
        // The backend may report the printer's state while its job is still counted in the
        // queue: wait for both.
        const HttpAnswer a =
            status_once_it_shows(queue.name(), c.reasons + R"(,"source":"spooler","queuedJobs":0)");
        EXPECT_EQ(a.body, R"({"ok":true,"printerStatus":{"ready":false,"reasons":)" + c.reasons +
                              R"(,"source":"spooler","queuedJobs":0}})");
        const HttpAnswer held =
            post(server_.port(), "/print", printer + ",\"checkStatus\":true,\"data\":[66]}");
        EXPECT_EQ(held.status, 409) << held.body;
        EXPECT_NE(held.body.find("is not ready: " + c.words + ", then print again."),
                  std::string::npos)
            << held.body;
        EXPECT_EQ(test::cups_job_titles(queue.name()).size(), 1u)
            << "the held-back job reached the spooler";
    }
}

}  // namespace
}  // namespace tavrel
