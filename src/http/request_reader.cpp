#include "http/request_reader.h"

#include <algorithm>
#include <chrono>
#include <memory>
#include <optional>
#include <vector>

#include "text/decimal.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8192;
constexpr auto IO_TIMEOUT = std::chrono::seconds(15);

enum class LineError { read_failed, too_long, invalid_utf8 };

struct LineFailure {
    LineError kind;
    std::string error;  // the system's text for read_failed
};

// Buffered reading over the connection; the buffer lives on the heap to keep thread stacks small.
class ConnectionReader {
  public:
    explicit ConnectionReader(const platform::Socket& connection)
        : connection_(connection), buffer_(READ_BUFFER_BYTES) {}

    // Bytes up to and including the first LF, or up to the end of the stream.
    // An empty result means the stream ended before any byte.
    std::expected<std::string, LineFailure> read_line() {
        std::string line;
        while (true) {
            if (begin_ == end_) {
                auto filled = fill();
                if (!filled)
                    return std::unexpected(LineFailure{LineError::read_failed, filled.error()});
                if (*filled == 0)
                    break;
            }
            const char* start = buffer_.data() + begin_;
            const char* stop = buffer_.data() + end_;
            const char* lf = std::find(start, stop, '\n');
            const char* take_until = lf == stop ? stop : lf + 1;
            line.append(start, take_until);
            begin_ += static_cast<std::size_t>(take_until - start);
            if (line.size() > MAX_LINE_BYTES) {
                return std::unexpected(LineFailure{LineError::too_long, {}});
            }
            if (lf != stop)
                break;
        }
        if (!is_valid_utf8(line)) {
            return std::unexpected(LineFailure{LineError::invalid_utf8, {}});
        }
        return line;
    }

    // Exactly `count` bytes: what the buffer holds first, then straight from the connection.
    std::expected<std::string, std::string> read_exact(std::size_t count) {
        std::string bytes(count, '\0');
        const std::size_t buffered = std::min(count, end_ - begin_);
        std::copy_n(buffer_.data() + begin_, buffered, bytes.data());
        begin_ += buffered;
        for (std::size_t have = buffered; have < count;) {
            auto received =
                platform::receive_some(connection_, {bytes.data() + have, count - have});
            if (!received)
                return std::unexpected(received.error());
            if (*received == 0)
                return std::unexpected(std::string("failed to fill whole buffer"));
            have += *received;
        }
        return bytes;
    }

  private:
    std::expected<std::size_t, std::string> fill() {
        auto received = platform::receive_some(connection_, buffer_);
        if (received) {
            begin_ = 0;
            end_ = *received;
        }
        return received;
    }

    const platform::Socket& connection_;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

std::string line_failure_text(const LineFailure& failure) {
    return failure.kind == LineError::invalid_utf8 ? "stream did not contain valid UTF-8"
                                                   : failure.error;
}

bool is_blank_line(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

}  // namespace

std::expected<Request, std::string> read_request(const platform::Socket& connection) {
    platform::set_io_timeouts(connection, IO_TIMEOUT, IO_TIMEOUT);
    ConnectionReader reader(connection);

    auto request_line = reader.read_line();
    if (!request_line) {
        if (request_line.error().kind == LineError::too_long) {
            return std::unexpected(std::string("request line is too long"));
        }
        return std::unexpected("malformed request line: " +
                               line_failure_text(request_line.error()));
    }
    if (request_line->empty()) {
        return std::unexpected(std::string("empty request"));
    }
    const auto tokens = split_at_unicode_space(*request_line);
    if (tokens.empty()) {
        return std::unexpected(std::string("malformed request line"));
    }
    Request request;
    request.method = tokens[0];
    request.path = tokens.size() > 1 ? std::string(tokens[1]) : std::string("/");

    std::uint64_t body_length = 0;
    for (std::size_t lines = 0;; ++lines) {
        auto line = reader.read_line();
        if (!line) {
            if (line.error().kind == LineError::too_long) {
                return std::unexpected(std::string("header line is too long"));
            }
            return std::unexpected("malformed headers: " + line_failure_text(line.error()));
        }
        if (line->empty() || is_blank_line(*line))
            break;
        if (lines == MAX_HEADER_LINES) {
            return std::unexpected(std::string("too many header lines"));
        }
        const auto colon = line->find(':');
        if (colon == std::string::npos)
            continue;
        const std::string name =
            ascii_lower(trim_unicode_space(std::string_view(*line).substr(0, colon)));
        const std::string_view value =
            trim_unicode_space(std::string_view(*line).substr(colon + 1));
        if (name == "content-length") {
            body_length = parse_decimal_u64(value).value_or(0);
        } else if (name == "origin") {
            request.origin = std::string(value);
        } else if (name == "x-tavrel-print-token") {
            request.token = std::string(value);
        } else if (name == "host") {
            request.host = std::string(value);
        }
    }

    if (body_length > MAX_BODY_BYTES) {
        return std::unexpected(std::string("request body is too large"));
    }
    if (body_length > 0) {
        auto body = reader.read_exact(static_cast<std::size_t>(body_length));
        if (!body) {
            return std::unexpected("could not read the body: " + body.error());
        }
        request.body = is_valid_utf8(*body) ? std::move(*body) : decode_utf8_lossy(*body);
    }
    return request;
}

}  // namespace tavrel
