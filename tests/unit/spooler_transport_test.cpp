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
#include "printing/cups_scheduler.h"
#include "printing/printer_enumeration.h"
#include "support/cups_queue.h"
#include "support/tcp_sink.h"
#endif

namespace tavrel {
namespace {

using namespace std::chrono_literals;

const std::vector<std::uint8_t> kReceipt{0x1b, '@', 'O', 'K', '\n', 0x1d, 'V', 0};

TEST(SpoolerTransport, BlankNameIsRefusedBeforeTheSpooler) {
    // "\u3000" is the ideographic space, "\u00a0" the no-break space.
    for (const std::string name : {"", " ", "   \t\r\n", "\u3000", "\u00a0 \u2029"}) {
        const auto result = send_raw_spooler(name, kReceipt);
        ASSERT_FALSE(result) << testing::PrintToString(name);
        EXPECT_EQ(result.error(), "No Windows printer name was supplied for this printer.");
    }
}

#ifndef _WIN32

std::string environment(const char* name) {
    const char* value = std::getenv(name);
    return value == nullptr ? std::string() : std::string(value);
}

TEST(SpoolerTransportCups, NameNoQueueCanHaveIsRefusedAndShownAsSent) {
    // Each would otherwise change the request line or the printer URI libcups builds.
    for (const std::string& name : std::vector<std::string>{
             " Receipt_B", "Receipt B", "a/b", "../admin", "Receipt?x=1", "Receipt#1",
             "Receipt\r\nHost: x", "back\\slash", "quo\"te", std::string(128, 'r')}) {
        const auto result = send_raw_spooler(name, kReceipt);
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
        if (environment("TAVREL_TEST_PRINTER").empty()) {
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
    const auto result = send_raw_spooler(name, kReceipt);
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
    const auto result = send_raw_spooler(queue.name(), kReceipt);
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
        saved_ =
            std::getenv("CUPS_SERVER") ? std::optional(environment("CUPS_SERVER")) : std::nullopt;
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
    const auto result =
        on_fresh_thread([] { return cups::send_raw_spooler_within("Receipt", kReceipt, 1s); });
    const auto elapsed = std::chrono::steady_clock::now() - start;
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error(), "Could not print to \"Receipt\": the scheduler at " + address_ +
                                  " did not answer within 1 s.");
    EXPECT_LT(elapsed, 8s);
    EXPECT_GE(silent.connections_accepted(), 1u) << "the scheduler was never asked";
}

#endif

}  // namespace
}  // namespace tavrel
