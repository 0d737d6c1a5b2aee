#include "http/request_head.h"

#include <utility>

#include "text/decimal.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr std::string_view INVALID_UTF8 = "stream did not contain valid UTF-8";

bool is_blank_line(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

}  // namespace

std::unexpected<std::string> RequestHeadParser::fail(std::string message) {
    failure_ = message;
    return std::unexpected(std::move(message));
}

std::string RequestHeadParser::receive_failure(std::string_view error) const {
    return (in_headers_ ? "malformed headers: " : "malformed request line: ") + std::string(error);
}

// The line in `line_` is whole: ended by its LF, or by the end of the stream.
std::expected<void, std::string> RequestHeadParser::take_line() {
    const std::string line = std::exchange(line_, std::string());
    if (!in_headers_) {
        if (!is_valid_utf8(line))
            return fail("malformed request line: " + std::string(INVALID_UTF8));
        const auto tokens = split_at_unicode_space(line);
        if (tokens.empty())
            return fail("malformed request line");
        head_.request.method = tokens[0];
        // The protocol version and anything after it are neither needed nor checked.
        head_.request.path = tokens.size() > 1 ? std::string(tokens[1]) : std::string("/");
        in_headers_ = true;
        return {};
    }
    if (!is_valid_utf8(line))
        return fail("malformed headers: " + std::string(INVALID_UTF8));
    // A line of spaces does not end the block: it is ignored like any line without a colon.
    if (is_blank_line(line)) {
        complete_ = true;
        return {};
    }
    if (header_lines_ == MAX_HEADER_LINES)
        return fail("too many header lines");
    ++header_lines_;
    const auto colon = line.find(':');
    if (colon == std::string::npos)
        return {};
    const std::string name =
        ascii_lower(trim_unicode_space(std::string_view(line).substr(0, colon)));
    const std::string_view value = trim_unicode_space(std::string_view(line).substr(colon + 1));
    Request& request = head_.request;
    if (name == "content-length") {
        // Every occurrence replaces the one before; a value that is no number means no body.
        head_.content_length = parse_decimal_u64(value).value_or(0);
    } else if (name == "origin") {
        request.origin = std::string(value);
    } else if (name == "x-tavrel-print-token") {
        request.token = std::string(value);
    } else if (name == "host") {
        request.host = std::string(value);
    }
    return {};
}

std::expected<HeadProgress, std::string> RequestHeadParser::feed(std::string_view bytes) {
    if (failure_)
        return std::unexpected(*failure_);
    std::size_t used = 0;
    while (!complete_ && used < bytes.size()) {
        const auto lf = bytes.find('\n', used);
        const std::size_t stop = lf == std::string_view::npos ? bytes.size() : lf + 1;
        // Checked before the bytes are kept, so a line never holds more than the limit.
        if (line_.size() + (stop - used) > MAX_LINE_BYTES) {
            return fail(in_headers_ ? "header line is too long" : "request line is too long");
        }
        line_.append(bytes.substr(used, stop - used));
        used = stop;
        if (lf == std::string_view::npos)
            break;
        if (auto taken = take_line(); !taken)
            return std::unexpected(taken.error());
    }
    return HeadProgress{complete_, used};
}

std::expected<void, std::string> RequestHeadParser::end_of_stream() {
    if (failure_)
        return std::unexpected(*failure_);
    if (complete_)
        return {};
    if (!in_headers_ && line_.empty())
        return fail("empty request");
    if (!line_.empty()) {
        if (auto taken = take_line(); !taken)
            return taken;
    }
    // A request line without its line end, or a header block without its blank line.
    complete_ = true;
    return {};
}

}  // namespace tavrel
