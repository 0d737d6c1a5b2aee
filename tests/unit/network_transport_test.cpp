// The raw TCP transport against a real sink on loopback (the sink is POSIX only; the Windows side
// runs under Wine in tests/wine).
#ifndef _WIN32
#include "printing/network_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
#include "support/print_requests.h"
#include "support/tcp_sink.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;
using test::SinkMode;
using test::TcpSink;

std::vector<std::uint8_t> random_bytes(std::size_t size, unsigned seed) {
    std::mt19937 generator(seed);
    std::uniform_int_distribution<int> byte(0, 255);
    std::vector<std::uint8_t> bytes(size);
    for (auto& b : bytes) {
        b = static_cast<std::uint8_t>(byte(generator));
    }
    return bytes;
}

std::string as_text(const std::vector<std::uint8_t>& bytes) {
    return std::string(bytes.begin(), bytes.end());
}

std::string send_error(std::string_view host, std::uint16_t port,
                       const std::vector<std::uint8_t>& data) {
    const auto result = send_raw_tcp(host, port, data);
    return result ? std::string("(success)") : result.error().message;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

class NetworkTransportDelivery : public testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sink.listening()) << sink.error(); }
    TcpSink sink;
};

TEST_F(NetworkTransportDelivery, EveryByteValueArrivesUnchangedAsOneJob) {
    std::vector<std::uint8_t> all_values(256);
    for (int i = 0; i < 256; ++i) {
        all_values[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(i);
    }
    const auto result = send_raw_tcp("127.0.0.1", sink.port(), all_values);
    ASSERT_TRUE(result) << result.error().message;
    const auto jobs = sink.wait_for_jobs(1, 10s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], as_text(all_values));
}

TEST_F(NetworkTransportDelivery, SeveralMebibytesOfRandomBytesArriveExactly) {
    const auto payload = random_bytes(5 * 1024 * 1024 + 17, 20261216);
    const auto result = send_raw_tcp("127.0.0.1", sink.port(), payload);
    ASSERT_TRUE(result) << result.error().message;
    const auto jobs = sink.wait_for_jobs(1, 20s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0].size(), payload.size());
    EXPECT_TRUE(jobs[0] == as_text(payload)) << "same length, different bytes";
}

TEST(NetworkTransportAddress, Ipv6AddressIsTakenApartWithOrWithoutBrackets) {
    // Refused on the IPv6 loopback: reaching it at all shows that host and port were split at the
    // right colon.
    test::RefusingPort closed;
    const std::vector<std::uint8_t> data{'h', 'i', 0, '\n'};
    for (const char* host : {"[::1]", "::1"}) {
        const std::string error = send_error(host, closed.port(), data);
        EXPECT_TRUE(error.starts_with("Could not connect to " + std::string(host) + ":" +
                                      std::to_string(closed.port()) + ": "))
            << error;
    }
}

TEST_F(NetworkTransportDelivery, ConcurrentJobsEachArriveWholeAndUnmixed) {
    constexpr unsigned kJobs = 8;
    std::vector<std::vector<std::uint8_t>> payloads;
    for (unsigned i = 0; i < kJobs; ++i) {
        payloads.push_back(random_bytes(512 * 1024 + i, i + 1));
    }
    std::vector<std::string> errors(kJobs);
    {
        std::vector<std::jthread> senders;
        for (unsigned i = 0; i < kJobs; ++i) {
            senders.emplace_back([&, i] {
                const auto result = send_raw_tcp("127.0.0.1", sink.port(), payloads[i]);
                if (!result) {
                    errors[i] = result.error().message;
                }
            });
        }
    }
    for (const auto& error : errors) {
        EXPECT_EQ(error, "");
    }
    auto jobs = sink.wait_for_jobs(kJobs, 20s);
    ASSERT_EQ(jobs.size(), kJobs);
    std::vector<std::string> expected;
    for (const auto& payload : payloads) {
        expected.push_back(as_text(payload));
    }
    std::sort(jobs.begin(), jobs.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_TRUE(jobs == expected) << "a job arrived mixed, cut or twice";
}

// ---------------------------------------------------------------------------------------------
// Failures: every message names the address as host:port, with the effective port.

const std::vector<std::uint8_t> kReceipt{'R', 'e', 'c', 'e', 'i', 'p', 't', '\n'};

TEST(NetworkTransportFailure, RefusedConnectionNamesAddressAndSystemError) {
    test::RefusingPort closed;
    ASSERT_NE(closed.port(), 0);
    EXPECT_EQ(send_error("127.0.0.1", closed.port(), kReceipt),
              "Could not connect to 127.0.0.1:" + std::to_string(closed.port()) + ": " +
                  platform::os_error_text(ECONNREFUSED));
    EXPECT_TRUE(platform::os_error_text(ECONNREFUSED).ends_with(" (os error 111)"));
}

TEST(NetworkTransportFailure, UnresolvableNamesShowTheAddressText) {
    struct Case {
        std::string host;
        std::uint16_t port;
        std::string address;
    };
    const std::vector<Case> cases{
        {"printer.invalid", 0, "printer.invalid:9100"},  // port 0 is 9100
        {"printer.invalid", 9101, "printer.invalid:9101"},
        {"[printer.invalid]", 0, "[printer.invalid]:9100"},  // brackets hold IPv6 numbers only
        {"[::1", 0, "[::1:9100"},
    };
    for (const auto& c : cases) {
        const std::string error = send_error(c.host, c.port, kReceipt);
        EXPECT_TRUE(error.starts_with("Could not resolve " + c.address + ": ")) << error;
        EXPECT_GT(error.size(), ("Could not resolve " + c.address + ": ").size()) << error;
    }
}

TEST(NetworkTransportAddress, NumericHostsAreReadAsTheResolverReadsThemAndNamesGoToIt) {
    const auto bytes = [](const platform::SocketAddress& a) {
        return std::string(reinterpret_cast<const char*>(a.storage.data()), a.length);
    };
    for (const char* host :
         {"127.0.0.1", "192.168.1.50", "0.0.0.0", "255.255.255.255", "::1", "[::1]", "fe80::1",
          "2001:db8::7", "[2001:db8:0:0:0:0:0:7]", "::ffff:10.0.0.1"}) {
        const auto read = platform::numeric_address(host, 9101);
        const auto resolved = platform::resolve_first_address(host, 9101);
        ASSERT_TRUE(read.has_value()) << host;
        ASSERT_TRUE(resolved && resolved->has_value()) << host;
        EXPECT_EQ(bytes(*read), bytes(**resolved)) << host;
    }
    // Names, and numbers only the resolver reads (or refuses), are left to the resolver.
    for (const char* host :
         {"printer.invalid", "localhost", "127.1", "0x7f.0.0.1", " 127.0.0.1", "127.0.0.1 ", "",
          "[]", "[127.0.0.1]", "[::1", "::1]", "fe80::1%lo", "1.2.3.4.5", "::1::2"}) {
        EXPECT_FALSE(platform::numeric_address(host, 9101).has_value()) << host;
    }
}

TEST(NetworkTransportAddress, PrinterGivenByItsAddressNeverWaitsForTheNameLookup) {
    TcpSink sink;
    ASSERT_TRUE(sink.listening()) << sink.error();
    NetworkLimits limits;
    limits.connect = 1000ms;
    auto asked = std::make_shared<std::atomic<int>>(0);
    limits.resolve = [asked](std::string_view, std::uint16_t) {
        ++*asked;  // a lookup that never answers in time
        std::this_thread::sleep_for(3s);
        return std::expected<std::optional<platform::SocketAddress>, std::string>(std::nullopt);
    };
    const auto start = std::chrono::steady_clock::now();
    const auto result = send_raw_tcp("127.0.0.1", sink.port(), kReceipt, limits);
    ASSERT_TRUE(result) << result.error().message;
    EXPECT_LT(seconds_since(start), 0.9);
    EXPECT_EQ(*asked, 0);
    const auto jobs = sink.wait_for_jobs(1, 5s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], as_text(kReceipt));
}

TEST(NetworkTransportFailure, HostIsUsedUntrimmedAndEmptyHostShowsTheBarePort) {
    test::RefusingPort closed;
    const std::string port = std::to_string(closed.port());
    // Whether the resolver takes these is the resolver's business; the address text is ours.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", ":9100"},
        {" 127.0.0.1", " 127.0.0.1:" + port},
    };
    for (const auto& [host, address] : cases) {
        const std::uint16_t given = host.empty() ? 0 : closed.port();
        const std::string error = send_error(host, given, kReceipt);
        EXPECT_TRUE(error.starts_with("Could not resolve " + address + ": ") ||
                    error.starts_with("Could not connect to " + address + ": "))
            << error;
    }
}

TEST(NetworkTransportFailure, HostThatNeverAcceptsTimesOutAfterSixSeconds) {
    test::NeverAcceptingPort silent;
    ASSERT_TRUE(silent.ready()) << "could not fill the accept queue of port " << silent.port();
    const auto start = std::chrono::steady_clock::now();
    const std::string error = send_error("127.0.0.1", silent.port(), kReceipt);
    const double elapsed = seconds_since(start);
    EXPECT_EQ(error, "Could not connect to 127.0.0.1:" + std::to_string(silent.port()) +
                         ": connection timed out");
    EXPECT_GE(elapsed, 5.9);
    EXPECT_LT(elapsed, 30.0) << "the limit did not end the attempt";
}

TEST(NetworkTransportFailure, PrinterThatStopsReadingFailsTheSend) {
    TcpSink stopped(SinkMode::stop_reading);
    ASSERT_TRUE(stopped.listening()) << stopped.error();
    // Far more than the sending side's buffer can take, so a send call has to wait.
    const std::vector<std::uint8_t> big(48 * 1024 * 1024, 0x1b);
    const auto start = std::chrono::steady_clock::now();
    const std::string error = send_error("127.0.0.1", stopped.port(), big);
    const double elapsed = seconds_since(start);
    // The stand-in's small window took a few bytes before it stopped.
    EXPECT_EQ(error, "Failed to send print data to 127.0.0.1:" + std::to_string(stopped.port()) +
                         ": " + platform::os_error_text(EAGAIN) +
                         ". Part of the receipt may have printed.");
    EXPECT_GE(elapsed, 5.9);
    EXPECT_LT(elapsed, 60.0);
    EXPECT_EQ(stopped.connections_accepted(), 1u);
}

// ---------------------------------------------------------------------------------------------
// Printers that misbehave: the answer tells the truth about what the printer holds.

std::vector<std::uint8_t> job_of(std::size_t size) {
    return random_bytes(size, static_cast<unsigned>(size));
}

NetworkLimits quick_limits() {
    NetworkLimits limits;
    limits.stall = 1000ms;
    limits.status_reply = 300ms;
    return limits;
}

TEST(NetworkTransportTruth, PrinterThatResetsAfterSomeBytesIsNeverReportedPrinted) {
    // The bytes still queued on our side when the reset comes must not count as printed.
    test::SinkOptions options{.mode = SinkMode::reset_after, .reset_after = 1000};
    TcpSink resetting(options);
    ASSERT_TRUE(resetting.listening()) << resetting.error();
    const auto payload = job_of(3'000'000);
    const std::string prefix =
        "Failed to send print data to 127.0.0.1:" + std::to_string(resetting.port()) + ": ";
    for (int run = 0; run < 10; ++run) {
        const std::string error = send_error("127.0.0.1", resetting.port(), payload);
        EXPECT_TRUE(error.starts_with(prefix)) << "run " << run << ": " << error;
        EXPECT_TRUE(error.ends_with(". Part of the receipt may have printed.")) << error;
    }
    EXPECT_EQ(resetting.wait_for_jobs(10, 10s).size(), 10u);
}

TEST(NetworkTransportTruth, PrinterThatResetsOnceItHoldsTheJobMayHavePrinted) {
    struct Case {
        std::string printer;
        test::SinkOptions options;
        std::size_t bytes;
    };
    const std::vector<Case> cases{
        {"reads a receipt, then resets", test::resets_after_reading(kReceipt.size()),
         kReceipt.size()},
        {"reads 2 KiB, then resets", test::resets_after_reading(2048), 2048},
        {"reads 64 KiB, then resets", test::resets_after_reading(64 * 1024), 64 * 1024},
        // Its stack took the job; the close with the job unread resets the connection while the
        // agent waits before closing.
        {"never reads, closes 50 ms after the job came",
         test::SinkOptions{.mode = SinkMode::close_unread, .close_after = 50ms}, kReceipt.size()},
    };
    constexpr std::size_t RUNS = 4;
    // A stand-in that a busy machine ran only after the agent had closed the connection is no
    // such printer: that run does not count, and another is tried, up to a bound.
    constexpr std::size_t MOST_TRIES = 5 * RUNS;
    for (const auto& c : cases) {
        TcpSink printer(c.options);
        ASSERT_TRUE(printer.listening()) << printer.error();
        const auto payload = job_of(c.bytes);
        const std::string prefix =
            "Failed to send print data to 127.0.0.1:" + std::to_string(printer.port()) + ": ";
        std::size_t failed = 0;
        std::size_t tries = 0;
        for (; failed < RUNS && tries < MOST_TRIES; ++tries) {
            const std::size_t late_before = printer.given_up_late();
            const auto result = send_raw_tcp("127.0.0.1", printer.port(), payload);
            const auto jobs = printer.wait_for_jobs(tries + 1, 5s);
            ASSERT_EQ(jobs.size(), tries + 1) << c.printer;
            if (printer.given_up_late() != late_before) {
                continue;
            }
            ++failed;
            ASSERT_FALSE(result) << c.printer << ", run " << tries << ": reported printed";
            EXPECT_TRUE(result.error().message.starts_with(prefix))
                << c.printer << ": " << result.error().message;
            EXPECT_TRUE(result.error().message.ends_with(". Part of the receipt may have printed."))
                << c.printer << ": " << result.error().message;
            EXPECT_TRUE(result.error().maybe_printed) << c.printer;
            if (c.options.mode == SinkMode::reset_after) {
                EXPECT_TRUE(jobs.back() == as_text(payload))
                    << c.printer << ": the printer held the job";
            }
        }
        EXPECT_EQ(failed, RUNS) << c.printer << ": the stand-in was late " << tries - failed
                                << " times";
    }
}

TEST(NetworkTransportTruth, StatusBytePrinterSendsWhileTheAgentWaitsIsReadAndTheCloseIsOrderly) {
    // A printer that reports by itself sends a byte while the agent waits before closing: left
    // unread, it would turn the close into a reset, which may cost the printer the job's end.
    TcpSink printer(test::SinkOptions{.speak_after = 50ms});
    ASSERT_TRUE(printer.listening()) << printer.error();
    const auto payload = job_of(2048);
    constexpr int RUNS = 4;
    for (int run = 0; run < RUNS; ++run) {
        const auto result = send_raw_tcp("127.0.0.1", printer.port(), payload);
        ASSERT_TRUE(result) << "run " << run << ": " << result.error().message;
    }
    const auto jobs = printer.wait_for_jobs(RUNS, 5s);
    ASSERT_EQ(jobs.size(), std::size_t{RUNS});
    for (const auto& job : jobs) {
        EXPECT_TRUE(job == as_text(payload));
    }
    EXPECT_EQ(printer.resets_received(), 0u) << "a close became a reset";
}

TEST(NetworkTransportTruth, SlowPrinterIsWaitedForAndAnsweredOnlyOnceItHasTheBytes) {
    // 8 KiB every 40 ms: about 2.6 s for the job, longer than the 1 s limit on a stretch without
    // progress, which this printer never reaches.
    test::SinkOptions options{.receive_buffer = 8192, .read_chunk = 8192, .read_pause = 40ms};
    TcpSink slow(options);
    ASSERT_TRUE(slow.listening()) << slow.error();
    const auto payload = job_of(512 * 1024);
    const auto start = std::chrono::steady_clock::now();
    const auto result = send_raw_tcp("127.0.0.1", slow.port(), payload, quick_limits());
    const auto answered = std::chrono::steady_clock::now();
    const std::size_t read_by_then = slow.bytes_read();
    ASSERT_TRUE(result) << result.error().message;
    // What the printer has not read yet at the answer fits in its own receive buffer, already
    // acknowledged; the rest of the job was read before the answer.
    EXPECT_GE(read_by_then + 64 * 1024, payload.size());
    EXPECT_GT(seconds_since(start), 1.5);
    const auto jobs = slow.wait_for_jobs(1, 10s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_TRUE(jobs[0] == as_text(payload));
    EXPECT_LE(slow.last_read_at() - answered, 1s);
}

TEST(NetworkTransportTruth, StallingPrinterFailsAndReceivesNothingAfterTheAnswer) {
    test::SinkOptions options{.receive_buffer = 8192, .stall_first = 3s};
    TcpSink staller(options);
    ASSERT_TRUE(staller.listening()) << staller.error();
    const auto payload = job_of(3'000'000);
    const auto start = std::chrono::steady_clock::now();
    const auto result = send_raw_tcp("127.0.0.1", staller.port(), payload, quick_limits());
    const double elapsed = seconds_since(start);
    ASSERT_FALSE(result);
    // Stalled while the job was being handed over, or while the last of it waited for the
    // printer's acknowledgement.
    const std::string prefix =
        "Failed to send print data to 127.0.0.1:" + std::to_string(staller.port()) + ": ";
    EXPECT_TRUE(result.error().message == prefix + "the printer took no data for 1 s" +
                                              ". Part of the receipt may have printed." ||
                result.error().message == prefix + platform::os_error_text(EAGAIN) +
                                              ". Part of the receipt may have printed.")
        << result.error().message;
    EXPECT_GE(elapsed, 0.95);
    EXPECT_LT(elapsed, 2.9) << "the stall limit did not end the job before the printer woke";
    // The printer starts reading again after its stall: only what its own buffer held before
    // the answer can arrive, never the rest of the job.
    const auto jobs = staller.wait_for_jobs(1, 15s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_LE(jobs[0].size(), 64u * 1024) << "the job kept flowing after the failure";
}

TEST(NetworkTransportTruth, NameLookupCountsTowardsTheConnectLimit) {
    struct Case {
        std::string name;
        std::chrono::milliseconds lookup;  // how long the resolver takes (a hung one: longer)
        std::string expected_start;
    };
    test::NeverAcceptingPort silent;
    ASSERT_TRUE(silent.ready());
    const auto loopback = platform::resolve_first_address("127.0.0.1", silent.port());
    ASSERT_TRUE(loopback && *loopback);
    const std::string address = "printer.test:" + std::to_string(silent.port());
    const std::vector<Case> cases{
        {"hung lookup", 30s, "Could not resolve " + address + ": no answer from the name lookup"},
        {"slow lookup, then a silent host", 600ms,
         "Could not connect to " + address + ": connection timed out"},
    };
    for (const auto& c : cases) {
        auto release = std::make_shared<std::atomic<bool>>(false);
        NetworkLimits limits;
        limits.connect = 1000ms;
        limits.resolve = [release, lookup = c.lookup, found = **loopback](std::string_view,
                                                                          std::uint16_t) {
            const auto until = std::chrono::steady_clock::now() + lookup;
            while (!*release && std::chrono::steady_clock::now() < until) {
                std::this_thread::sleep_for(5ms);
            }
            return std::expected<std::optional<platform::SocketAddress>, std::string>(found);
        };
        const auto start = std::chrono::steady_clock::now();
        const auto result = send_raw_tcp("printer.test", silent.port(), kReceipt, limits);
        const double elapsed = seconds_since(start);
        *release = true;
        ASSERT_FALSE(result) << c.name;
        EXPECT_TRUE(result.error().message.starts_with(c.expected_start))
            << c.name << ": " << result.error().message;
        EXPECT_GE(elapsed, 0.95) << c.name;
        EXPECT_LT(elapsed, 1.5) << c.name << ": the lookup's time was not counted";
    }
}

// ---------------------------------------------------------------------------------------------
// Status over the printer's own connection.

std::string describe(const StatusReading& reading) {
    if (!reading) {
        return "null";
    }
    std::string text = reading->ready ? (*reading->ready ? "ready" : "not ready") : "?";
    for (const StatusReason reason : reading->reasons) {
        text += " " + std::string(reason_name(reason));
    }
    return text;
}

const std::string kRequests = test::escpos_status_requests();
// A printer that does not answer the first request is asked nothing more.
const std::string kFirstRequest = test::first_escpos_status_request();

struct StateCase {
    test::StatusAnswer state;
    std::string expected;
};
const std::vector<StateCase> kStates{
    {test::StatusAnswer::ready, "ready"},
    {test::StatusAnswer::paper_low, "ready paper-low"},
    {test::StatusAnswer::paper_out, "not ready paper-out"},
    {test::StatusAnswer::cover_open, "not ready cover-open"},
    {test::StatusAnswer::offline, "not ready offline"},
    {test::StatusAnswer::silent, "null"},
    {test::StatusAnswer::garbage, "null"},
    // Several bytes to one request are no reply, however good each looks alone.
    {test::StatusAnswer::several_bytes, "null"},
};

TEST(NetworkPrinterStatus, EachStateIsReadAndOnlyTheRequestsReachThePrinter) {
    for (const auto& c : kStates) {
        TcpSink printer(test::SinkOptions{.status = c.state});
        ASSERT_TRUE(printer.listening());
        const auto reading = query_tcp_status("127.0.0.1", printer.port(), quick_limits());
        ASSERT_TRUE(reading) << reading.error();
        EXPECT_EQ(describe(*reading), c.expected);
        const auto jobs = printer.wait_for_jobs(1, 5s);
        ASSERT_EQ(jobs.size(), 1u);
        EXPECT_EQ(jobs[0], c.expected == "null" ? kFirstRequest : kRequests) << c.expected;
    }
}

TEST(NetworkPrinterStatus, CheckedJobIsHeldBackOnlyWhenThePrinterSaysItIsNotReady) {
    const auto payload = job_of(2048);
    for (const auto& c : kStates) {
        TcpSink printer(test::SinkOptions{.status = c.state});
        ASSERT_TRUE(printer.listening());
        const auto job = send_raw_tcp_checked("127.0.0.1", printer.port(), payload, quick_limits());
        ASSERT_TRUE(job) << job.error().message;
        EXPECT_EQ(describe(job->status), c.expected);
        const bool refused = c.expected.starts_with("not ready");
        EXPECT_EQ(job->sent, !refused) << c.expected;
        const auto jobs = printer.wait_for_jobs(1, 5s);
        ASSERT_EQ(jobs.size(), 1u);
        std::string expected_bytes = c.expected == "null" ? kFirstRequest : kRequests;
        if (!refused) {
            expected_bytes += as_text(payload);
            if (c.expected != "null") {
                expected_bytes += kRequests;  // asked again just after the job
            }
        }
        EXPECT_TRUE(jobs[0] == expected_bytes) << c.expected << ": " << jobs[0].size();
    }
}

TEST(NetworkPrinterStatus, StatusAfterTheJobShowsPaperThatRanOutDuringIt) {
    TcpSink printer(test::SinkOptions{.status = test::StatusAnswer::ready});
    ASSERT_TRUE(printer.listening());
    std::atomic<bool> changed = false;
    // The stand-in runs out of paper as soon as it has seen the first status requests.
    std::jthread paper_runs_out([&] {
        while (printer.bytes_read() < kRequests.size() + 1) {
            std::this_thread::sleep_for(1ms);
        }
        printer.set_status_answer(test::StatusAnswer::paper_out);
        changed = true;
    });
    const auto payload = job_of(256 * 1024);
    const auto job = send_raw_tcp_checked("127.0.0.1", printer.port(), payload, quick_limits());
    ASSERT_TRUE(job) << job.error().message;
    ASSERT_TRUE(changed);
    EXPECT_TRUE(job->sent);
    EXPECT_EQ(describe(job->status), "not ready paper-out");
}

}  // namespace
}  // namespace tavrel
#endif
