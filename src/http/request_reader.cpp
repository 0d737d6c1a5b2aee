#include "http/request_reader.h"

#include <algorithm>

#include "text/decimal.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr std::size_t READ_BUFFER_BYTES = 8192;
// The body buffer starts at this size and doubles as bytes arrive; past the last step it takes
// the announced length at once, so a large body is never held twice while it grows.
constexpr std::size_t FIRST_BODY_CHUNK_BYTES = 64 * 1024;
constexpr std::size_t LAST_BODY_GROWTH_STEP_BYTES = 1024 * 1024;

std::string deadline_text() {
    return "the request was not complete within " + std::to_string(REQUEST_DEADLINE.count()) +
           " seconds";
}

bool is_blank_line(std::string_view line) {
    return line == "\r\n" || line == "\n";
}

}  // namespace

enum class LineError { read_failed, too_long, invalid_utf8 };

struct RequestReader::LineFailure {
    LineError kind;
    std::string error;  // the system's text for read_failed
};

RequestReader::RequestReader(const platform::Socket& connection, Clock::time_point deadline)
    : connection_(connection), deadline_(deadline), buffer_(READ_BUFFER_BYTES) {
    platform::set_io_timeouts(connection_, RECEIVE_TIMEOUT, RECEIVE_TIMEOUT);
}

// One receive, never waiting past the request's deadline.
std::expected<std::size_t, std::string> RequestReader::receive(char* data, std::size_t size) {
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        return std::unexpected(deadline_text());
    }
    if (left < receive_timeout_) {
        receive_timeout_ = left;
        platform::set_io_timeouts(connection_, receive_timeout_, RECEIVE_TIMEOUT);
    }
    auto received = platform::receive_some(connection_, {data, size});
    if (!received && Clock::now() >= deadline_) {
        return std::unexpected(deadline_text());
    }
    return received;
}

std::expected<std::size_t, std::string> RequestReader::fill() {
    auto received = receive(buffer_.data(), buffer_.size());
    if (received) {
        begin_ = 0;
        end_ = *received;
    }
    return received;
}

// Bytes up to and including the first LF, or up to the end of the stream. An empty result means
// the stream ended before any byte.
std::expected<std::string, RequestReader::LineFailure> RequestReader::read_line() {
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

std::expected<Request, std::string> RequestReader::read_head() {
    const auto failure_text = [](const LineFailure& failure) {
        return failure.kind == LineError::invalid_utf8
                   ? std::string("stream did not contain valid UTF-8")
                   : failure.error;
    };
    auto request_line = read_line();
    if (!request_line) {
        if (request_line.error().kind == LineError::too_long) {
            return std::unexpected(std::string("request line is too long"));
        }
        return std::unexpected("malformed request line: " + failure_text(request_line.error()));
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
        auto line = read_line();
        if (!line) {
            if (line.error().kind == LineError::too_long) {
                return std::unexpected(std::string("header line is too long"));
            }
            return std::unexpected("malformed headers: " + failure_text(line.error()));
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

    body_too_large_ = body_length > MAX_BODY_BYTES;
    body_length_ = body_too_large_ ? 0 : static_cast<std::size_t>(body_length);
    complete_ = body_length_ == 0 && !body_too_large_;
    return request;
}

std::expected<void, std::string> RequestReader::read_body(Request& request,
                                                          MemoryReservation* reservation) {
    if (body_too_large_)
        return std::unexpected(std::string(BODY_TOO_LARGE));
    std::string& body = request.body;
    body.clear();
    std::size_t taken = 0;
    // Budget first, then the allocation.
    const auto grow_to = [&](std::size_t capacity) {
        if (reservation != nullptr && capacity > taken) {
            if (!reservation->try_grow(capacity - taken)) {
                out_of_memory_ = true;
                return false;
            }
            taken = capacity;
        }
        body.reserve(capacity);
        return true;
    };
    const std::size_t buffered = std::min(body_length_, end_ - begin_);
    if (!grow_to(std::max(buffered, std::min(body_length_, FIRST_BODY_CHUNK_BYTES))))
        return std::unexpected(std::string(BUSY_MESSAGE));
    body.append(buffer_.data() + begin_, buffered);
    begin_ += buffered;
    while (body.size() < body_length_) {
        if (body.size() >= std::min(body.capacity(), body_length_)) {
            const std::size_t next = body.capacity() >= LAST_BODY_GROWTH_STEP_BYTES
                                         ? body_length_
                                         : std::min(body_length_, body.capacity() * 2);
            if (!grow_to(next))
                return std::unexpected(std::string(BUSY_MESSAGE));
        }
        const std::size_t have = body.size();
        const std::size_t room = std::min(body.capacity(), body_length_) - have;
        // Receives straight into the string's spare capacity, without zero-filling it first.
        std::expected<std::size_t, std::string> received;
        body.resize_and_overwrite(have + room, [&](char* data, std::size_t) {
            received = receive(data + have, room);
            return have + (received ? *received : 0);
        });
        if (!received) {
            return std::unexpected("could not read the body: " + received.error());
        }
        if (*received == 0) {
            return std::unexpected(
                std::string("could not read the body: failed to fill whole buffer"));
        }
    }
    complete_ = true;
    return {};
}

std::expected<Request, std::string> read_request(const platform::Socket& connection) {
    RequestReader reader(connection, RequestReader::Clock::now() + REQUEST_DEADLINE);
    auto request = reader.read_head();
    if (request && !reader.complete()) {
        if (auto body = reader.read_body(*request); !body) {
            return std::unexpected(body.error());
        }
    }
    return request;
}

}  // namespace tavrel
