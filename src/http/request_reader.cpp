/*
 * Reads a request from a socket in two steps, head then body, under one overall deadline.
 * read_head must come first: it fills the buffer, feeds the parser and sets the body length that
 * read_body relies on. Bytes received past the head stay in the buffer between `begin_` and
 * `end_`, and read_body takes them before it receives more.
 */
#include "http/request_reader.h"

#include <algorithm>

#include "printing/transfer_progress.h"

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

}  // namespace

RequestReader::RequestReader(const platform::Socket& connection, Clock::time_point deadline)
    : connection_(connection), deadline_(deadline), buffer_(READ_BUFFER_BYTES) {
    // Refused only for a socket that is not a usable connection, which the first receive reports.
    (void)platform::set_io_timeouts(connection_, RECEIVE_TIMEOUT, RECEIVE_TIMEOUT);
}

// One receive, never waiting past the request's deadline.
std::expected<std::size_t, std::string> RequestReader::receive(char* data, std::size_t size) {
    // Rounded up, so 0.4 ms left becomes 1 ms and a time-out of zero is never set; only a deadline
    // already reached gives zero or less.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline_ - Clock::now());
    if (left <= std::chrono::milliseconds::zero()) {
        return std::unexpected(deadline_text());
    }
    // The socket's receive time-out only ever shrinks: with 30 seconds left the 15 set at the
    // start stay, and with 9 left it drops to 9.
    if (left < receive_timeout_) {
        receive_timeout_ = left;
        (void)platform::set_io_timeouts(connection_, receive_timeout_,
                                        RECEIVE_TIMEOUT);  // as above
    }
    auto received = platform::receive_some(connection_, {data, size});
    if (received && *received > 0)
        note_transfer_progress();
    // A receive cut short by the shortened time-out is reported as the missed deadline, not with
    // the socket's own error.
    if (!received && Clock::now() >= deadline_) {
        return std::unexpected(deadline_text());
    }
    return received;
}

// Overwrites the buffer from its start, so it may be called only when all buffered bytes are used
// (`begin_ == end_`).
std::expected<std::size_t, std::string> RequestReader::fill() {
    auto received = receive(buffer_.data(), buffer_.size());
    if (received) {
        begin_ = 0;
        end_ = *received;
    }
    return received;
}

std::expected<Request, std::string> RequestReader::read_head() {
    RequestHeadParser parser;
    while (!parser.complete()) {
        if (begin_ == end_) {
            auto filled = fill();
            if (!filled)
                return std::unexpected(parser.receive_failure(filled.error()));
            // End of stream: the parser decides whether what it has makes a head. If so, the loop
            // must end here, as no more bytes can come.
            if (*filled == 0) {
                if (auto ended = parser.end_of_stream(); !ended)
                    return std::unexpected(ended.error());
                break;
            }
        }
        auto progress = parser.feed({buffer_.data() + begin_, end_ - begin_});
        if (!progress)
            return std::unexpected(progress.error());
        // What the head did not use is the start of the body.
        begin_ += progress->used;
    }
    RequestHead head = parser.take_head();
    // The length is compared as 64 bits before it is narrowed, so a huge value cannot wrap to a
    // small one.
    body_too_large_ = head.content_length > MAX_BODY_BYTES;
    body_length_ = body_too_large_ ? 0 : static_cast<std::size_t>(head.content_length);
    complete_ = body_length_ == 0 && !body_too_large_;
    return std::move(head.request);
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
        // `taken` is what this body has reserved so far, so a step from 64 to 128 KiB asks the
        // budget for 64 more.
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
            // For a 3 MiB body, with capacities exactly as requested, the steps are 64, 128, 256
            // and 512 KiB, 1 MiB, then 3 MiB at once.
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
        // What the callback returns becomes the string's length, so a failed receive keeps the
        // earlier bytes and drops the unwritten room.
        body.resize_and_overwrite(have + room, [&](char* data, std::size_t) {
            received = receive(data + have, room);
            return have + (received ? *received : 0);
        });
        if (!received) {
            return std::unexpected("could not read the body: " + received.error());
        }
        // The peer ended the stream before sending the announced length.
        if (*received == 0) {
            return std::unexpected(
                std::string("could not read the body: failed to fill whole buffer"));
        }
    }
    complete_ = true;
    return {};
}

}  // namespace tavrel
