// The spooler transport: the name checks everywhere, and on Linux the real CUPS path into a sink.
#include "printing/spooler_transport.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#ifndef _WIN32
#include "platform/environment.h"
#include "printing/cups_scheduler.h"
#include "printing/printer_enumeration.h"
#include "support/cups_queue.h"
#include "support/tcp_sink.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#endif

namespace tavrel {
namespace {

using namespace std::chrono_literals;

const std::vector<std::uint8_t> kSpoolerReceipt{0x1b, '@', 'O', 'K', '\n', 0x1d, 'V', 0};

TEST(SpoolerTransport, BlankNameIsRefusedBeforeTheSpooler) {
    // "\u3000" is the ideographic space, "\u00a0" the no-break space.
    for (const std::string name : {"", " ", "   \t\r\n", "\u3000", "\u00a0 \u2029"}) {
        const auto result = send_raw_spooler(name, kSpoolerReceipt);
        ASSERT_FALSE(result) << testing::PrintToString(name);
        EXPECT_EQ(result.error(), "No Windows printer name was supplied for this printer.");
    }
}

#ifndef _WIN32

TEST(SpoolerTransportCups, NameNoQueueCanHaveIsRefusedAndShownAsSent) {
    // Each would otherwise change the request line or the printer URI libcups builds.
    for (const std::string& name : std::vector<std::string>{
             " Receipt_B", "Receipt B", "a/b", "../admin", "Receipt?x=1", "Receipt#1",
             "Receipt\r\nHost: x", "back\\slash", "quo\"te", std::string(128, 'r')}) {
        const auto result = send_raw_spooler(name, kSpoolerReceipt);
        ASSERT_FALSE(result) << testing::PrintToString(name);
        EXPECT_EQ(result.error(),
                  "Printer \"" + name + "\" is not installed (CUPS: no queue can have this name).");
    }
}

// These need a running scheduler (scripts/cups-test-server.sh); each test makes its own queue
// and sink, so tests running side by side never share one.
class SpoolerTransportWithCups : public testing::Test {
  protected:
    void SetUp() override {
        if (platform::environment_variable("TAVREL_TEST_PRINTER").value_or("").empty()) {
            GTEST_SKIP() << "TAVREL_TEST_PRINTER is not set: start a test print server "
                            "(scripts/cups-test-server.sh start NAME) and name its queue in it";
        }
        ASSERT_TRUE(sink.listening()) << sink.error();
    }
    test::TcpSink sink;
};

TEST_F(SpoolerTransportWithCups, EveryByteValueReachesThePrinterUnderTheFixedTitle) {
    test::CupsTestQueue queue(test::unique_queue_name("Tavrel_Spooler"), sink.port());
    ASSERT_TRUE(queue.created()) << "lpadmin could not create " << queue.name();
    std::vector<std::uint8_t> all_values(256);
    for (int i = 0; i < 256; ++i) {
        all_values[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    const auto result = send_raw_spooler(queue.name(), all_values);
    ASSERT_TRUE(result) << result.error();

    const auto jobs = sink.wait_for_jobs(1, 60s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], std::string(all_values.begin(), all_values.end()));
    EXPECT_EQ(test::cups_job_titles(queue.name()), std::vector<std::string>{"Tavrel POS Receipt"});
}

TEST_F(SpoolerTransportWithCups, UnknownQueueIsNamedExactlyAsSent) {
    const std::string name = test::unique_queue_name("Tavrel_Missing");
    const auto result = send_raw_spooler(name, kSpoolerReceipt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("Printer \"" + name + "\" is not installed (CUPS: "))
        << result.error();
    EXPECT_TRUE(result.error().ends_with(").")) << result.error();
    EXPECT_EQ(result.error().find_first_of("\r\n"), std::string::npos) << result.error();
}

TEST_F(SpoolerTransportWithCups, QueueThatRejectsJobsIsReported) {
    test::CupsTestQueue queue(test::unique_queue_name("Tavrel_Rejecting"), sink.port());
    ASSERT_TRUE(queue.created());
    ASSERT_TRUE(test::run_program({"cupsreject", queue.name()}));
    const auto result = send_raw_spooler(queue.name(), kSpoolerReceipt);
    ASSERT_FALSE(result);
    EXPECT_TRUE(result.error().starts_with("The print spooler rejected the job for \"" +
                                           queue.name() + "\" (CUPS: "))
        << result.error();
}

// A scheduler that accepts the connection, reads the request and never answers: every call
// must end with a clear error after the limit instead of holding its thread.
class SilentScheduler : public testing::Test {
  protected:
    void SetUp() override {
        ASSERT_TRUE(silent.listening()) << silent.error();
        saved_ = platform::environment_variable("CUPS_SERVER");
        address_ = "127.0.0.1:" + std::to_string(silent.port());
        setenv("CUPS_SERVER", address_.c_str(), 1);
    }
    void TearDown() override {
        if (saved_) {
            setenv("CUPS_SERVER", saved_->c_str(), 1);
        } else {
            unsetenv("CUPS_SERVER");
        }
    }
    // libcups reads CUPS_SERVER once per thread, so each call gets a fresh thread.
    template <typename Call>
    auto on_fresh_thread(Call call) {
        decltype(call()) result;
        std::thread([&] { result = call(); }).join();
        return result;
    }

    test::TcpSink silent;
    std::string address_;
    std::optional<std::string> saved_;
};

TEST_F(SilentScheduler, ListingPrintersEndsAfterTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    const auto printers = on_fresh_thread([] { return cups::enumerate_printers_within(1s); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(printers) << testing::PrintToString(*printers);
    EXPECT_EQ(printers.error(), "Could not list the CUPS printers: the scheduler at " + address_ +
                                    " did not answer within 1 s");
    EXPECT_LT(elapsed, 8s);
    EXPECT_GE(silent.connections_accepted(), 1u) << "the scheduler was never asked";
}

TEST_F(SilentScheduler, PrintingEndsAfterTheLimit) {
    const auto start = std::chrono::steady_clock::now();
    const auto result = on_fresh_thread(
        [] { return cups::send_raw_spooler_within("Receipt", kSpoolerReceipt, 1s); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not print to \"Receipt\": the scheduler at " + address_ +
                                  " did not answer within 1 s.");
    EXPECT_LT(elapsed, 8s);
    EXPECT_GE(silent.connections_accepted(), 1u) << "the scheduler was never asked";
}

// Answers the first request (Create-Job) with job 42, then goes silent: the later steps of a
// print must be bounded as well. Only a scheduler written for the test can fail this way.
class SchedulerSilentAfterCreateJob {
  public:
    SchedulerSilentAfterCreateJob() {
        listener_ = test::Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), length) != 0 ||
            ::listen(listener_.get(), 4) != 0 ||
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
            ADD_FAILURE() << "cannot listen";
            return;
        }
        port_ = ntohs(address.sin_port);
        if (::pipe2(stop_, O_CLOEXEC) != 0) {
            ADD_FAILURE() << "pipe";
            return;
        }
        thread_ = std::thread([this] { serve(); });
    }
    ~SchedulerSilentAfterCreateJob() {
        if (thread_.joinable()) {
            ::close(stop_[1]);
            thread_.join();
            ::close(stop_[0]);
        }
    }
    std::uint16_t port() const { return port_; }
    int requests_answered() const { return answered_; }

  private:
    // Waits until `fd` is readable; false once the test ends.
    bool readable(int fd) {
        pollfd entries[2]{{fd, POLLIN, 0}, {stop_[0], POLLIN, 0}};
        while (::poll(entries, 2, -1) < 0) {
        }
        return entries[1].revents == 0;
    }

    void serve() {
        if (!readable(listener_.get())) {
            return;
        }
        test::Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        std::string received;
        std::size_t body_start = std::string::npos;
        std::size_t body_length = 0;
        char buffer[4096];
        while (readable(connection.get())) {
            const ssize_t count = ::recv(connection.get(), buffer, sizeof buffer, 0);
            if (count <= 0) {
                return;
            }
            received.append(buffer, static_cast<std::size_t>(count));
            if (body_start == std::string::npos) {
                const std::size_t end = received.find("\r\n\r\n");
                if (end == std::string::npos) {
                    continue;
                }
                body_start = end + 4;
                const std::size_t field = received.find("Content-Length: ");
                body_length = field < end ? std::stoul(received.substr(field + 16)) : 0;
            }
            if (answered_ == 0 && received.size() >= body_start + body_length) {
                answer(connection.get(), received.substr(body_start + 4, 4));
            }
        }
    }

    // An IPP answer: successful-ok, the request id echoed, and job-id 42.
    void answer(int fd, const std::string& request_id) {
        using namespace std::string_literals;
        const std::string ipp = "\x02\x00\x00\x00"s + request_id + "\x01"s +
                                "\x47\x00\x12"
                                "attributes-charset\x00\x05utf-8"s +
                                "\x48\x00\x1b"s + "attributes-natural-language\x00\x02"s + "en" +
                                "\x02\x21\x00\x06job-id\x00\x04\x00\x00\x00\x2a\x03"s;
        const std::string response =
            "HTTP/1.1 200 OK\r\nContent-Type: application/ipp\r\n"
            "Content-Length: " +
            std::to_string(ipp.size()) + "\r\n\r\n" + ipp;
        if (::send(fd, response.data(), response.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(response.size())) {
            answered_ = 1;
        }
    }

    test::Fd listener_;
    int stop_[2] = {-1, -1};
    std::uint16_t port_ = 0;
    std::atomic<int> answered_{0};
    std::thread thread_;
};

TEST(SchedulerSilentAfterCreateJobTest, SendingTheDocumentEndsAfterTheLimit) {
    SchedulerSilentAfterCreateJob scheduler;
    ASSERT_NE(scheduler.port(), 0);
    const std::string address = "127.0.0.1:" + std::to_string(scheduler.port());
    std::expected<void, std::string> result;
    const auto start = std::chrono::steady_clock::now();
    std::thread([&] {
        // Set on this thread only, before its first libcups call reads it.
        cupsSetServer(address.c_str());
        result = cups::send_raw_spooler_within("Receipt", kSpoolerReceipt, 1s);
    }).join();
    const auto elapsed = std::chrono::steady_clock::now() - start;
    EXPECT_EQ(scheduler.requests_answered(), 1) << "Create-Job was not answered";
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not print to \"Receipt\": the scheduler at " + address +
                                  " did not answer within 1 s.");
    EXPECT_LT(elapsed, 10s);
}

#endif

}  // namespace
}  // namespace tavrel
