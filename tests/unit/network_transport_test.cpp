// The raw TCP transport against a real sink on loopback (the sink is POSIX only; the Windows side
// runs under Wine in tests/wine).
#ifndef _WIN32
#include "printing/network_transport.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/os_error.h"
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
    return result ? std::string("(success)") : result.error();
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
    ASSERT_TRUE(result) << result.error();
    const auto jobs = sink.wait_for_jobs(1, 10s);
    ASSERT_EQ(jobs.size(), 1u);
    EXPECT_EQ(jobs[0], as_text(all_values));
}

TEST_F(NetworkTransportDelivery, SeveralMebibytesOfRandomBytesArriveExactly) {
    const auto payload = random_bytes(5 * 1024 * 1024 + 17, 20261216);
    const auto result = send_raw_tcp("127.0.0.1", sink.port(), payload);
    ASSERT_TRUE(result) << result.error();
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
                    errors[i] = result.error();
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
    EXPECT_EQ(error, "Failed to send print data to 127.0.0.1:" + std::to_string(stopped.port()) +
                         ": " + platform::os_error_text(EAGAIN));
    EXPECT_GE(elapsed, 5.9);
    EXPECT_LT(elapsed, 60.0);
    EXPECT_EQ(stopped.connections_accepted(), 1u);
}

}  // namespace
}  // namespace tavrel
#endif
