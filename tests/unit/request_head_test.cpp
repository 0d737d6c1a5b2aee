// The request head parser on bytes alone: every case also arrives split at each byte and one byte
// at a time, and must give the same result as when it arrives whole.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "http/request_head.h"

namespace tavrel {
namespace {

// What the head parser made of a stream, and the bytes after the head (the start of the body).
struct Parsed {
    RequestHead head;
    std::string rest;
};

const std::string NEEDS_MORE = "(the head needs more bytes)";

// Feeds `bytes` cut at `cuts` (ascending positions), then ends the stream if `stream_ends`.
std::expected<Parsed, std::string> parse_in_slices(std::string_view bytes,
                                                   const std::vector<std::size_t>& cuts,
                                                   bool stream_ends) {
    RequestHeadParser parser;
    std::size_t from = 0;
    std::vector<std::size_t> ends = cuts;
    ends.push_back(bytes.size());
    for (const std::size_t to : ends) {
        auto progress = parser.feed(bytes.substr(from, to - from));
        if (!progress)
            return std::unexpected(progress.error());
        if (progress->complete) {
            EXPECT_LE(progress->used, to - from);
            return Parsed{parser.take_head(), std::string(bytes.substr(from + progress->used))};
        }
        EXPECT_EQ(progress->used, to - from) << "an incomplete head takes every byte";
        from = to;
    }
    if (!stream_ends)
        return std::unexpected(NEEDS_MORE);
    if (auto ended = parser.end_of_stream(); !ended)
        return std::unexpected(ended.error());
    return Parsed{parser.take_head(), ""};
}

template <typename T>
std::string error_of(const std::expected<T, std::string>& result) {
    return result ? std::string("(no error)") : result.error();
}

// The same stream whole, split in two at every position, and one byte at a time. A long stream is
// split near every line end and at a stride in between, which keeps the test quick.
std::vector<std::expected<Parsed, std::string>> parse_every_way(std::string_view bytes,
                                                                bool stream_ends) {
    std::vector<std::expected<Parsed, std::string>> results;
    results.push_back(parse_in_slices(bytes, {}, stream_ends));
    std::vector<std::size_t> every_byte;
    for (std::size_t cut = 0; cut <= bytes.size(); ++cut) {
        const auto lf = bytes.find('\n', cut >= 2 ? cut - 2 : 0);
        const bool near_line_end = lf != std::string_view::npos && lf <= cut + 2;
        if (bytes.size() <= 2048 || near_line_end || cut % 61 == 0)
            results.push_back(parse_in_slices(bytes, {cut}, stream_ends));
        if (cut > 0 && cut < bytes.size())
            every_byte.push_back(cut);
    }
    results.push_back(parse_in_slices(bytes, every_byte, stream_ends));
    return results;
}

struct HeadCase {
    const char* name;
    std::string bytes;
    bool stream_ends;
    std::string method_or_error;  // the method, or the error message when `fails`
    bool fails = false;
    std::string path = "/";
    std::optional<std::string> origin = std::nullopt;
    std::optional<std::string> token = std::nullopt;
    std::uint64_t content_length = 0;
    std::string rest = "";  // what follows the head
};

void PrintTo(const HeadCase& c, std::ostream* os) {
    *os << c.name;
}

class RequestHeadParsing : public ::testing::TestWithParam<HeadCase> {};

TEST_P(RequestHeadParsing, GivesTheHeadOrTheMessage) {
    const HeadCase& c = GetParam();
    const auto results = parse_every_way(c.bytes, c.stream_ends);
    for (std::size_t i = 0; i < results.size(); ++i) {
        const auto& result = results[i];
        SCOPED_TRACE(i == 0 ? "whole" : i + 1 == results.size() ? "byte by byte" : "split");
        if (c.fails) {
            ASSERT_FALSE(result.has_value()) << "read " << result->head.request.method;
            EXPECT_EQ(result.error(), c.method_or_error);
            continue;
        }
        ASSERT_TRUE(result.has_value()) << result.error();
        const Request& request = result->head.request;
        EXPECT_EQ(request.method, c.method_or_error);
        EXPECT_EQ(request.path, c.path);
        EXPECT_EQ(request.origin, c.origin);
        EXPECT_EQ(request.token, c.token);
        EXPECT_EQ(request.body, "");
        EXPECT_EQ(result->head.content_length, c.content_length);
        EXPECT_EQ(result->rest, c.rest);
    }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RequestHeadParsing,
    ::testing::Values(
        HeadCase{"plain_get", "GET /health?x=1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", false, "GET",
                 false, "/health?x=1"},
        HeadCase{"method_only", "GET\r\n\r\n", false, "GET", false, "/"},
        HeadCase{"lower_case_http10", "get /health HTTP/1.0\r\n\r\n", false, "get", false,
                 "/health"},
        HeadCase{"tabs_and_extra_tokens", "POST\t/print  HTTP/1.1 junk\r\n\r\n", false, "POST",
                 false, "/print"},
        HeadCase{"no_line_end_then_close", "GET /health", true, "GET", false, "/health"},
        HeadCase{"headers_end_with_stream", "GET / HTTP/1.1\r\nOrigin: http://localhost\r\n",
                 true, "GET", false, "/", "http://localhost"},
        HeadCase{"origin_case_and_spaces",
                 "GET / HTTP/1.1\r\nORIGIN:   http://a.example  \r\n\r\n", false, "GET", false,
                 "/", "http://a.example"},
        HeadCase{"empty_origin_is_present", "GET / HTTP/1.1\r\nOrigin:\r\n\r\n", false, "GET",
                 false, "/", ""},
        HeadCase{"last_origin_wins", "GET / HTTP/1.1\r\nOrigin: a\r\nOrigin: b\r\n\r\n", false,
                 "GET", false, "/", "b"},
        HeadCase{"token_header_any_case",
                 "GET / HTTP/1.1\r\nX-Tavrel-Print-Token:  s3cret \r\n\r\n", false, "GET", false,
                 "/", std::nullopt, "s3cret"},
        HeadCase{"space_line_is_not_the_end",
                 "GET / HTTP/1.1\r\n   \r\nno colon here\r\nOrigin: o\r\n\r\n", false, "GET", false,
                 "/", "o"},
        HeadCase{"bare_lf_lines", "GET /x\nOrigin: o\n\n", false, "GET", false, "/x", "o"},
        HeadCase{"body_by_length", "POST /print HTTP/1.1\r\nContent-Length: 5\r\n\r\nhelloEXTRA",
                 false, "POST", false, "/print", std::nullopt, std::nullopt, 5, "helloEXTRA"},
        HeadCase{"length_plus_and_spaces",
                 "POST / HTTP/1.1\r\nContent-Length:  +12 \r\n\r\n123456789012", false, "POST",
                 false, "/", std::nullopt, std::nullopt, 12, "123456789012"},
        HeadCase{"length_word_means_no_body", "POST / HTTP/1.1\r\nContent-Length: abc\r\n\r\nxyz",
                 false, "POST", false, "/", std::nullopt, std::nullopt, 0, "xyz"},
        HeadCase{"length_negative_means_no_body",
                 "POST / HTTP/1.1\r\nContent-Length: -5\r\n\r\nxyz", false, "POST", false, "/",
                 std::nullopt, std::nullopt, 0, "xyz"},
        HeadCase{"last_length_decides",
                 "POST / HTTP/1.1\r\nContent-Length: 10\r\nContent-Length: x\r\n\r\n0123456789",
                 false, "POST", false, "/", std::nullopt, std::nullopt, 0, "0123456789"},
        HeadCase{"length_above_64_bits_means_no_body",
                 "POST / HTTP/1.1\r\nContent-Length: 18446744073709551616\r\n\r\n", false, "POST",
                 false, "/", std::nullopt, std::nullopt, 0},
        HeadCase{"chunked_body_is_not_read",
                 "POST / HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n0\r\n\r\n",
                 false, "POST", false, "/", std::nullopt, std::nullopt, 0,
                 "5\r\nhello\r\n0\r\n\r\n"},
        // The head never looks at the body's bytes.
        HeadCase{"invalid_body_bytes_are_not_the_heads",
                 "POST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\xFF\xFE"
                 "b",
                 false, "POST", false, "/", std::nullopt, std::nullopt, 4,
                 "a\xFF\xFE"
                 "b"},
        // Announced only: whether it is too large is for the reader to say.
        HeadCase{"largest_lengths_are_announced",
                 "POST / HTTP/1.1\r\nContent-Length: 4194305\r\n\r\n", false, "POST", false, "/",
                 std::nullopt, std::nullopt, 4194305},
        HeadCase{"empty_request", "", true, "empty request", true},
        HeadCase{"spaces_only_request_line", "   \r\n\r\n", false, "malformed request line", true},
        HeadCase{"invalid_utf8_request_line", "GET /\xFF HTTP/1.1\r\n\r\n", false,
                 "malformed request line: stream did not contain valid UTF-8", true},
        HeadCase{"invalid_utf8_request_line_then_close", "GET /\xFF", true,
                 "malformed request line: stream did not contain valid UTF-8", true},
        HeadCase{"invalid_utf8_header", "GET / HTTP/1.1\r\nOrigin: \xC3\r\n\r\n", false,
                 "malformed headers: stream did not contain valid UTF-8", true},
        HeadCase{"request_line_too_long", "GET /" + std::string(9000, 'a') + " HTTP/1.1\r\n\r\n",
                 false, "request line is too long", true},
        HeadCase{"header_line_too_long",
                 "GET / HTTP/1.1\r\nX-Big: " + std::string(9000, 'a') + "\r\n\r\n", false,
                 "header line is too long", true},
        HeadCase{"too_many_header_lines",
                 [] {
                     std::string r = "GET / HTTP/1.1\r\n";
                     for (int i = 0; i < 101; ++i)
                         r += "X-H" + std::to_string(i) + ": v\r\n";
                     return r + "\r\n";
                 }(),
                 false, "too many header lines", true},
        // Without its end the stream may still bring the rest of the head.
        HeadCase{"unended_head_needs_more", "GET / HTTP/1.1\r\nOrigin: o\r\n", false, NEEDS_MORE,
                 true}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

// Lines of exactly the limit, line end included, are accepted; one byte more is not.
TEST(RequestHead, LineLimitCountsTheLineEnd) {
    const std::string request_line = "GET /" + std::string(MAX_LINE_BYTES - 7, 'a') + "\r\n";
    ASSERT_EQ(request_line.size(), MAX_LINE_BYTES);
    const std::string header_line = "X: " + std::string(MAX_LINE_BYTES - 5, 'b') + "\r\n";
    ASSERT_EQ(header_line.size(), MAX_LINE_BYTES);
    for (const auto& result : parse_every_way(request_line + header_line + "\r\n", false)) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->head.request.path.size(), MAX_LINE_BYTES - 6);
    }
    EXPECT_EQ(error_of(parse_in_slices("GET /a" + request_line, {}, true)),
              "request line is too long");
    EXPECT_EQ(error_of(parse_in_slices("GET /\r\nY" + header_line, {}, true)),
              "header line is too long");
}

TEST(RequestHead, HundredHeaderLinesAreStillAccepted) {
    std::string bytes = "GET / HTTP/1.1\r\n";
    for (int i = 0; i < 99; ++i)
        bytes += "X-H" + std::to_string(i) + ": v\r\n";
    bytes += "Origin: last\r\n\r\n";
    for (const auto& result : parse_every_way(bytes, false)) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->head.request.origin, "last");
    }
}

TEST(RequestHead, HostHeaderIsKept) {
    for (const auto& result :
         parse_every_way("GET / HTTP/1.1\r\nHOST:  evil.example:17777 \r\n\r\n", false)) {
        ASSERT_TRUE(result.has_value()) << result.error();
        EXPECT_EQ(result->head.request.host, "evil.example:17777");
    }
}

// A connection that fails is reported for the part of the head it was to bring.
TEST(RequestHead, ReceiveFailureNamesThePartAwaited) {
    RequestHeadParser parser;
    EXPECT_EQ(parser.receive_failure("timed out"), "malformed request line: timed out");
    ASSERT_TRUE(parser.feed("GET /health HT").has_value());
    EXPECT_EQ(parser.receive_failure("timed out"), "malformed request line: timed out");
    ASSERT_TRUE(parser.feed("TP/1.1\r\nOrig").has_value());
    EXPECT_EQ(parser.receive_failure("reset"), "malformed headers: reset");
    ASSERT_TRUE(parser.feed("in: o\r\n").has_value());
    EXPECT_EQ(parser.receive_failure("reset"), "malformed headers: reset");
}

// After the head nothing more is taken, and after a failure every step gives the same message.
TEST(RequestHead, StopsAtTheHeadAndStaysFailed) {
    RequestHeadParser done;
    const auto progress = done.feed("GET / HTTP/1.1\r\n\r\nbody");
    ASSERT_TRUE(progress.has_value()) << progress.error();
    EXPECT_TRUE(progress->complete);
    EXPECT_EQ(progress->used, 18u);
    const auto after = done.feed("more");
    ASSERT_TRUE(after.has_value());
    EXPECT_TRUE(after->complete);
    EXPECT_EQ(after->used, 0u);
    EXPECT_TRUE(done.end_of_stream().has_value());

    RequestHeadParser failed;
    EXPECT_EQ(error_of(failed.feed("   \r\n")), "malformed request line");
    EXPECT_EQ(error_of(failed.feed("GET / HTTP/1.1\r\n\r\n")), "malformed request line");
    EXPECT_EQ(error_of(failed.end_of_stream()), "malformed request line");
    EXPECT_FALSE(failed.complete());
}

}  // namespace
}  // namespace tavrel
