#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "http/response.h"
#include "platform/socket.h"

namespace tavrel {

// How long the accepting thread waits for a request head it is about to refuse: a page sends its
// head as soon as it is connected, and the loop must not stall behind a silent client.
inline constexpr auto BUSY_HEAD_WAIT = std::chrono::milliseconds(20);

// The answer for a connection that gets no thread of its own: the connection cap is reached, or
// the system will not start another thread (its thread or address-space limit). The accepting
// thread gives the busy 503 itself, so the page learns that the agent runs and is busy rather
// than that nothing answers. The answer is made once at start-up (refusing needs no memory when
// memory is what ran out) and is sent without waiting for the page, so the accept loop goes on
// at once. Another answer may take the busy one's place (another session's refusal).
class BusyRefusal {
  public:
    explicit BusyRefusal(std::vector<std::string> extra_origins);
    BusyRefusal(std::vector<std::string> extra_origins, const Response& answer);

    // Answers the connection with the prepared answer and closes it. An allowed page whose
    // request head arrives within `head_wait` gets its origin echoed, so that its browser lets it
    // read the answer.
    void refuse(platform::Socket connection,
                std::chrono::milliseconds head_wait = BUSY_HEAD_WAIT) const noexcept;

  private:
    std::vector<std::string> extra_origins_;
    std::string answer_;         // the whole answer, with no origin echoed
    std::string before_origin_;  // the head up to where an echoed origin goes
    std::string after_origin_;   // the rest: the head's end and the body
};

}  // namespace tavrel
