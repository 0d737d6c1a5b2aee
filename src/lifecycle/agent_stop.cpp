#include "lifecycle/agent_stop.h"

#include "event_log/event_log.h"
#include "platform/stop_events.h"
#include "platform/timed_connect.h"

namespace tavrel {
namespace {

constexpr auto WAKE_CONNECT_LIMIT = std::chrono::milliseconds(1000);

}  // namespace

void AgentStop::request(const std::string& reason) {
    {
        const std::lock_guard lock(mutex_);
        if (!keep_running_.load())
            return;
        reason_ = reason;
        keep_running_.store(false);
    }
    // The accept loop sleeps in accept(); a connection of our own wakes it to see the flag.
    (void)platform::connect_to_loopback_within(port_.load(), WAKE_CONNECT_LIMIT);
}

std::string AgentStop::reason() const {
    const std::lock_guard lock(mutex_);
    return reason_;
}

void finish_stop(const std::string& reason, RequestGate& requests) {
    const std::size_t left = requests.close_and_wait(REQUESTS_UNDER_WAY_LIMIT);
    std::string line = "stopped: " + reason;
    if (left > 0) {
        line += " (" + std::to_string(left) + (left == 1 ? " request was" : " requests were") +
                " still under way after " + std::to_string(REQUESTS_UNDER_WAY_LIMIT.count()) +
                " s)";
    }
    log_line(line);
    // The process ends without running exit handlers, so the log is flushed here.
    flush_event_log();
    platform::exit_process_now(0);
}

}  // namespace tavrel
