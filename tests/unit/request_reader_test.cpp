#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "http/request_reader.h"
#include "platform/socket.h"
#include "support/loopback_pair.h"

namespace tavrel {
namespace {

using test::connect_over_loopback;

// The head, then the body if it announced one: what the connection procedure reads of a request
// that passes every check.
std::expected<Request, std::string> read_whole_request(const platform::Socket& connection) {
    RequestReader reader(connection, RequestReader::Clock::now() + REQUEST_DEADLINE);
    auto request = reader.read_head();
    if (request && !reader.complete()) {
        if (auto body = reader.read_body(*request); !body)
            return std::unexpected(body.error());
    }
    return request;
}

// Sends `bytes` from a real loopback client and reads them with the agent's reader.
std::expected<Request, std::string> read_from(const std::string& bytes, bool half_close) {
    auto connection = connect_over_loopback();
    if (!connection)
        return std::unexpected(connection.error());
    // Sending runs beside the reader, so bodies larger than the socket buffers work too.
    auto sender = std::async(std::launch::async, [&] {
        (void)platform::send_all(connection->client, bytes);
        if (half_close)
            platform::shutdown_sending(connection->client);
    });
    auto request = read_whole_request(connection->server);
    sender.wait();
    return request;
}

struct ReadCase {
    const char* name;
    std::string bytes;
    bool half_close;
    std::string method_or_error;  // the method, or the error message when `fails`
    bool fails = false;
    std::string path = "/";
    std::optional<std::string> origin = std::nullopt;
    std::optional<std::string> token = std::nullopt;
    std::string body = "";
};

void PrintTo(const ReadCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestReading : public ::testing::TestWithParam<ReadCase> {};

TEST_P(RequestReading, GivesTheRequestOrTheMessage) {
    const ReadCase& c = GetParam();
    const auto result = read_from(c.bytes, c.half_close);
    if (c.fails) {
        ASSERT_FALSE(result.has_value()) << "read " << result->method;
        EXPECT_EQ(result.error(), c.method_or_error);
        return;
    }
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->method, c.method_or_error);
    EXPECT_EQ(result->path, c.path);
    EXPECT_EQ(result->origin, c.origin);
    EXPECT_EQ(result->token, c.token);
    EXPECT_EQ(result->body, c.body);
}

// The parsing of the head has its own table (request_head_test.cpp); these cases are about what
// the reader adds: the end of the stream, the bytes after the head, and the body.
INSTANTIATE_TEST_SUITE_P(
    Cases, RequestReading,
    ::testing::Values(
        ReadCase{"plain_get", "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, "GET",
                 false, "/health?x=1"},
        ReadCase{"no_line_end_then_close", "GET /health", true, "GET", false, "/health"},
        ReadCase{"headers_end_with_stream", "GET / HTTP/1.1\r\nOrigin: http://localhost\r\n", true,
                 "GET", false, "/", "http://localhost"},
        ReadCase{"token_header_any_case",
                 "GET / HTTP/1.1\r\nX-Tavrel-Print-Token:  s3cret \r\n\r\n", false, "GET", false,
                 "/", std::nullopt, "s3cret"},
        ReadCase{"body_by_length", "POST /print HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
                 false, "POST", false, "/print", std::nullopt, std::nullopt, "hello"},
        ReadCase{"length_plus_and_spaces",
                 "POST / HTTP/1.1\r\nContent-Length:  +12 \r\n\r\n123456789012", false, "POST",
                 false, "/", std::nullopt, std::nullopt, "123456789012"},
        ReadCase{"length_word_means_no_body", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz",
                 false, "POST", false},
        ReadCase{"chunked_body_is_not_read",
                 "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 false, "POST", false},
        // Kept as received; the JSON reader takes invalid sequences as U+FFFD.
        ReadCase{"invalid_body_bytes_kept",
                 "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\xFF\xFE"
                 "b",
                 false, "POST", false, "/", std::nullopt, std::nullopt,
                 "a\xFF\xFE"
                 "b"},
        ReadCase{"empty_request", "", true, "empty request", true},
        ReadCase{"invalid_utf8_header", "GET / HTTP/1.1\r\nOrigin: \xC3\r\n\r\n", false,
                 "malformed headers: stream did not contain valid UTF-8", true},
        ReadCase{"body_too_large", "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", false,
                 "request body is too large", true},
        ReadCase{"body_ends_early", "POST / HTTP/1.1\r\nContent-Length: 10\r\n\r\nabc", true,
                 "could not read the body: failed to fill whole buffer", true},
        ReadCase{"request_line_too_long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
                 false, "request line is too long", true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(RequestReader, LargestAcceptedBodyIsReadInFull) {
    std::string body(MAX_BODY_BYTES, 'z');
    body.front() = 'A';
    body.back() = 'Z';
    const auto result =
        read_from("POST /print HTTP/1.1\r\nContent-Length: " + std::to_string(body.size()) +
                      "\r\n\r\n" + body,
                  false);
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->body, body);
}

// A client that sends a byte now and then, each well within the receive time-out, still runs into
// the deadline of the whole request.
TEST(RequestReader, TricklingClientMeetsTheRequestDeadline) {
    auto connection = connect_over_loopback();
    ASSERT_TRUE(connection.has_value()) << connection.error();
    const platform::Socket& client = connection->client;
    const platform::Socket& server = connection->server;
    std::atomic<bool> stop{false};
    auto trickler = std::async(std::launch::async, [&] {
        (void)platform::send_all(client, "POST /print HTTP/1.1\r\nContent-Length: 100\r\n\r\n");
        while (!stop.load()) {
            (void)platform::send_all(client, "x");
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
    });
    const auto started = std::chrono::steady_clock::now();
    RequestReader reader(server, started + std::chrono::milliseconds(800));
    auto request = reader.read_head();
    ASSERT_TRUE(request.has_value()) << request.error();
    EXPECT_EQ(reader.body_length(), 100u);
    EXPECT_FALSE(reader.complete());
    const auto body = reader.read_body(*request);
    stop.store(true);
    trickler.wait();
    ASSERT_FALSE(body.has_value());
    EXPECT_EQ(body.error(),
              "could not read the body: the request was not complete within 30 seconds");
    EXPECT_FALSE(reader.complete());
}

TEST(RequestReader, BodyArrivingInPiecesIsReadWhole) {
    auto connection = connect_over_loopback();
    ASSERT_TRUE(connection.has_value()) << connection.error();
    const platform::Socket& client = connection->client;
    const platform::Socket& server = connection->server;
    std::string body;
    for (int i = 0; body.size() < 300000; ++i)
        body += std::to_string(i) + ",";
    auto sender = std::async(std::launch::async, [&] {
        (void)platform::send_all(client, "POST / HTTP/1.1\r\nContent-Length: " +
                                             std::to_string(body.size()) + "\r\n\r\n");
        for (std::size_t at = 0; at < body.size(); at += 70000) {
            (void)platform::send_all(client, std::string_view(body).substr(at, 70000));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    RequestReader reader(server, RequestReader::Clock::now() + REQUEST_DEADLINE);
    auto request = reader.read_head();
    ASSERT_TRUE(request.has_value()) << request.error();
    ASSERT_TRUE(reader.read_body(*request).has_value());
    sender.wait();
    EXPECT_TRUE(reader.complete());
    EXPECT_EQ(request->body, body);
}

// The head arrives cut in the middle of its lines, and its last piece already carries the start of
// the body: the reader gives the parser each piece as it comes and keeps what follows the head.
TEST(RequestReader, HeadArrivingInPiecesKeepsTheStartOfTheBody) {
    auto connection = connect_over_loopback();
    ASSERT_TRUE(connection.has_value()) << connection.error();
    const platform::Socket& client = connection->client;
    auto sender = std::async(std::launch::async, [&] {
        for (const char* piece : {"POST /pri", "nt HTTP/1.1\r\nOrig", "in: o\r\nContent-Length: 6",
                                  "\r\n\r\nab", "cdef"}) {
            (void)platform::send_all(client, std::string_view(piece));
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    const auto result = read_whole_request(connection->server);
    sender.wait();
    ASSERT_TRUE(result.has_value()) << result.error();
    EXPECT_EQ(result->method, "POST");
    EXPECT_EQ(result->path, "/print");
    EXPECT_EQ(result->origin, "o");
    EXPECT_EQ(result->body, "abcdef");
}

}  // namespace
}  // namespace tavrel
