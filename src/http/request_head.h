#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/request.h"

namespace tavrel {

inline constexpr std::size_t MAX_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_HEADER_LINES = 100;

// The request line and header block of one request.
struct RequestHead {
    Request request;  // its body is empty: the head only announces it
    // The last Content-Length; 0 when there was none or the last one was not a number.
    std::uint64_t content_length = 0;
};

// How far a slice of bytes took the head.
struct HeadProgress {
    bool complete = false;
    // Bytes of the slice that belong to the head: all of them until it is complete, then those up
    // to and including the blank line that ends it. What follows is the start of the body.
    std::size_t used = 0;
};

// Parses a request head from its bytes as they arrive, in slices of any size; it neither reads
// nor waits, so the one who receives the bytes keeps the time limits and the body. Every failure
// is the message of a bad request.
class RequestHeadParser {
  public:
    // The next bytes of the stream. Once the head is complete, no more bytes are taken.
    std::expected<HeadProgress, std::string> feed(std::string_view bytes);
    // The stream ended: a request line or header block that was not ended by a line end is taken
    // as it is. Fails for a stream without a single byte.
    std::expected<void, std::string> end_of_stream();
    // The bytes could not be received: the message for the part of the head that was awaited.
    std::string receive_failure(std::string_view error) const;

    bool complete() const { return complete_; }
    // Once complete.
    const RequestHead& head() const { return head_; }
    RequestHead take_head() { return std::move(head_); }

  private:
    std::expected<void, std::string> take_line();
    std::unexpected<std::string> fail(std::string message);

    RequestHead head_;
    std::string line_;  // the bytes of the line under way
    bool in_headers_ = false;
    bool complete_ = false;
    std::size_t header_lines_ = 0;
    std::optional<std::string> failure_;  // once failed, every later step fails with it
};

}  // namespace tavrel
