#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

#include "http/memory_budget.h"
#include "http/request.h"
#include "http/request_head.h"
#include "platform/socket.h"

namespace tavrel {

inline constexpr std::size_t MAX_BODY_BYTES = 4194304;
inline constexpr auto RECEIVE_TIMEOUT = std::chrono::seconds(15);
// From the start of reading to the last body byte: a client that trickles a byte now and then
// must not hold a connection slot for long.
inline constexpr auto REQUEST_DEADLINE = std::chrono::seconds(30);
inline constexpr std::string_view BODY_TOO_LARGE = "request body is too large";

// Reads the one request of a connection in two steps, so that a request can be refused on its head
// alone, before any body byte is read or any memory is set aside for it. The reader receives the
// bytes within the time limits and hands those of the head to the head parser (request_head.h);
// the body it reads itself, within its memory budget. The connection stays open for the response.
class RequestReader {
  public:
    using Clock = std::chrono::steady_clock;

    // Sets the connection's 15-second receive and send time-outs.
    RequestReader(const platform::Socket& connection, Clock::time_point deadline);

    // The request line and the headers; the body is not read yet.
    std::expected<Request, std::string> read_head();
    // The head announced more than MAX_BODY_BYTES; read_body refuses such a body unread.
    bool body_too_large() const { return body_too_large_; }
    // The Content-Length of the head read (0 when too large).
    std::size_t body_length() const { return body_length_; }
    // Reads the body into `request.body`, growing the buffer as bytes arrive. With a reservation,
    // each growth is taken from its budget first, so bytes announced but never sent cost nothing;
    // when the budget cannot spare a growth, reading stops and `out_of_memory` is true.
    std::expected<void, std::string> read_body(Request& request,
                                               MemoryReservation* reservation = nullptr);
    bool out_of_memory() const { return out_of_memory_; }
    // True once the whole request (head and body) has been read.
    bool complete() const { return complete_; }

  private:
    std::expected<std::size_t, std::string> receive(char* data, std::size_t size);
    std::expected<std::size_t, std::string> fill();

    const platform::Socket& connection_;
    Clock::time_point deadline_;
    std::chrono::milliseconds receive_timeout_ = RECEIVE_TIMEOUT;
    std::vector<char> buffer_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
    std::size_t body_length_ = 0;
    bool body_too_large_ = false;
    bool complete_ = false;
    bool out_of_memory_ = false;
};

}  // namespace tavrel
