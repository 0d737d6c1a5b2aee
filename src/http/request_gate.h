#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <string_view>

namespace tavrel {

inline constexpr std::string_view STOPPING_MESSAGE =
    "The print agent is stopping; try again once it runs again.";

// Counts the requests under way (from a complete head to the answer written) so that a stop can
// wait for them, and refuses new ones once it is closed. Entering and closing are one decision
// under one lock: a request that got in is always waited for.
class RequestGate {
  public:
    // False once the gate is closed: the request must be refused.
    bool enter();
    void leave();
    // Closes the gate and waits until no request is under way or `limit` has passed; gives the
    // number of requests still under way.
    std::size_t close_and_wait(std::chrono::milliseconds limit);

  private:
    std::mutex mutex_;
    std::condition_variable idle_;
    std::size_t under_way_ = 0;
    bool closed_ = false;
};

// Holds one place in the gate for as long as it lives.
class GateTicket {
  public:
    explicit GateTicket(RequestGate& gate) : gate_(gate), admitted_(gate.enter()) {}
    ~GateTicket() {
        if (admitted_)
            gate_.leave();
    }
    GateTicket(const GateTicket&) = delete;
    GateTicket& operator=(const GateTicket&) = delete;
    bool admitted() const { return admitted_; }

  private:
    RequestGate& gate_;
    bool admitted_;
};

}  // namespace tavrel
