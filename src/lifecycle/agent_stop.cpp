#include "lifecycle/agent_stop.h"

#include <new>

#include "event_log/event_log.h"
#include "platform/stop_events.h"
#include "platform/timed_connect.h"
#include "printing/transfer_progress.h"

namespace tavrel {
namespace {

constexpr auto WAKE_CONNECT_LIMIT = std::chrono::milliseconds(1000);
// How often the stop looks at the requests under way and publishes its progress.
constexpr auto STOP_POLL = std::chrono::milliseconds(200);

struct WaitOutcome {
    std::size_t left = 0;  // requests still under way when the wait ended
    std::size_t cut = 0;   // prints cut off
    std::chrono::seconds waited{0};
};

WaitOutcome wait_for_requests(const AgentStop& stop, ServiceState& state) {
    using StopClock = AgentStop::Clock;
    const auto started = StopClock::now();
    std::uint64_t progress = transfer_progress();
    auto last_progress = started;
    WaitOutcome outcome;
    for (;;) {
        outcome.left = state.requests.close_and_wait(STOP_POLL);
        const auto now = StopClock::now();
        if (const std::uint64_t moved = transfer_progress(); moved != progress) {
            progress = moved;
            last_progress = now;
        }
        platform::publish_stop_progress({progress, 0});
        if (outcome.left == 0)
            break;
        const auto deadline = stop.deadline();
        if ((deadline && now >= *deadline - SYSTEM_END_MARGIN) ||
            now - last_progress >= REQUESTS_UNDER_WAY_LIMIT) {
            outcome.cut = state.prints.cut(state.job_ids);
            platform::publish_stop_progress(
                {progress + 1, static_cast<std::uint32_t>(outcome.cut)});
            break;
        }
    }
    outcome.waited = std::chrono::duration_cast<std::chrono::seconds>(StopClock::now() - started);
    return outcome;
}

}  // namespace

void AgentStop::request(const std::string& reason,
                        std::optional<std::chrono::milliseconds> ends_within) {
    {
        const std::lock_guard lock(mutex_);
        if (ends_within) {
            const auto deadline = Clock::now() + *ends_within;
            if (!deadline_ || deadline < *deadline_)
                deadline_ = deadline;
        }
        if (!keep_running_.load())
            return;
        // Without memory for the reason the stop still happens, only unnamed.
        try {
            reason_ = reason;
        } catch (const std::bad_alloc&) {
        }
        keep_running_.store(false);
    }
    // The accept loop sleeps in accept(); a connection of our own wakes it to see the flag.
    try {
        (void)platform::connect_to_loopback_within(port_.load(), WAKE_CONNECT_LIMIT);
    } catch (const std::bad_alloc&) {
        // The next connection wakes it instead.
    }
}

std::string AgentStop::reason() const {
    const std::lock_guard lock(mutex_);
    return reason_;
}

std::optional<AgentStop::Clock::time_point> AgentStop::deadline() const {
    const std::lock_guard lock(mutex_);
    return deadline_;
}

void finish_stop(const AgentStop& stop, ServiceState& state) {
    const WaitOutcome waited = wait_for_requests(stop, state);
    std::string line = "stopped: " + stop.reason();
    if (waited.left > 0) {
        line += " (" + std::to_string(waited.left) +
                (waited.left == 1 ? " request was" : " requests were") + " still under way after " +
                std::to_string(waited.waited.count()) + " s)";
    }
    if (waited.cut == 1) {
        line +=
            "; 1 print was cut off while its bytes were going out, and its page was told "
            "that it may have printed";
    } else if (waited.cut > 1) {
        line += "; " + std::to_string(waited.cut) +
                " prints were cut off while their bytes were going out, and their pages were "
                "told that they may have printed";
    }
    log_line(line);
    // The process ends without running exit handlers, so the log is flushed here.
    flush_event_log();
    platform::exit_process_now(0);
}

}  // namespace tavrel
