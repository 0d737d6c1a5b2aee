#include "http/listener.h"

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <new>
#include <string>

#include "agent_constants.h"
#include "event_log/event_log.h"
#include "http/busy_refusal.h"
#include "http/router.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

// A failing accept (for example when the process is out of descriptors) must not spin a core.
constexpr unsigned ACCEPT_RETRY_PAUSE_MS = 50;
// How long a connection thread that has finished waits for the next connection before it ends.
constexpr auto IDLE_THREAD_WAIT = std::chrono::seconds(10);

// Threads that finished a connection and wait for the next one. Starting and ending a thread for
// every connection cost more than serving a short request (clone, stack set-up and return, the
// new thread's first scheduling); a waiting thread takes the next connection at once. A new
// thread starts only when none waits, so there are about as many as connections were in flight at
// once, and those with nothing to do end after IDLE_THREAD_WAIT: a quiet agent holds none.
class IdleThreads {
  public:
    using Work = std::function<void()>;

    // Hands `work` to a waiting thread; false (and `work` untouched) when none waits.
    bool hand_over(Work& work) {
        {
            const std::lock_guard lock(mutex_);
            if (waiting_ <= queued_.size())
                return false;
            queued_.push_back(std::move(work));
        }
        // Woken after the unlock, so that the thread does not wake only to wait for the mutex.
        wake_.notify_one();
        return true;
    }

    // Runs `first`, then whatever is handed over, until nothing comes for IDLE_THREAD_WAIT.
    static void run(const std::shared_ptr<IdleThreads>& self, Work first) {
        first();
        first = nullptr;
        std::unique_lock lock(self->mutex_);
        for (;;) {
            ++self->waiting_;
            const bool handed = self->wake_.wait_for(lock, IDLE_THREAD_WAIT,
                                                     [&] { return !self->queued_.empty(); });
            --self->waiting_;
            if (!handed)
                return;
            Work next = std::move(self->queued_.front());
            self->queued_.pop_front();
            lock.unlock();
            next();
            next = nullptr;  // the connection and its slot go before the thread waits again
            lock.lock();
        }
    }

  private:
    std::mutex mutex_;
    std::condition_variable wake_;
    std::deque<Work> queued_;
    std::size_t waiting_ = 0;
};

// Holds one connection slot for as long as it lives: counted in flight from its making to the
// last owner letting go of it.
class InFlightSlot {
  public:
    explicit InFlightSlot(std::shared_ptr<InFlightCounter> counter) : counter_(std::move(counter)) {
        counter_->fetch_add(1);
    }
    ~InFlightSlot() { counter_->fetch_sub(1); }
    InFlightSlot(const InFlightSlot&) = delete;
    InFlightSlot& operator=(const InFlightSlot&) = delete;

  private:
    std::shared_ptr<InFlightCounter> counter_;
};

// Hands the connection to a waiting or a new thread. False when neither took it: the connection
// is then still in `connection`, for the caller to refuse. Throws std::bad_alloc only before the
// connection was handed over.
bool serve_on_thread(platform::Socket& connection, std::shared_ptr<const AgentConfig> config,
                     std::shared_ptr<InFlightCounter> in_flight,
                     std::shared_ptr<ServiceState> state, ThreadStarter start_thread,
                     const std::shared_ptr<IdleThreads>& idle) {
    auto slot = std::make_shared<InFlightSlot>(std::move(in_flight));
    // Shared with the closure, so that the connection comes back here if no thread runs it.
    auto socket = std::make_shared<platform::Socket>();
    IdleThreads::Work work = [socket, config, state, slot = std::move(slot)]() mutable {
        // An exception must never end the process: a thread it leaves terminates everything.
        try {
            auto result = handle_connection(std::move(*socket), *config, *state);
            if (!result) {
                log_line("connection error: " + result.error());
            }
        } catch (const std::bad_alloc&) {
            log_line("connection error: out of memory");
        }
        slot.reset();
        socket.reset();
    };
    *socket = std::move(connection);
    const auto give_back = [&] {
        connection = std::move(*socket);
        return false;
    };
    try {
        if (idle->hand_over(work))
            return true;
        auto started = start_thread(
            [idle, work = std::move(work)]() mutable { IdleThreads::run(idle, std::move(work)); },
            CONNECTION_THREAD_STACK_BYTES);
        if (started)
            return true;
        log_line("could not start a connection thread: " + started.error());
    } catch (const std::bad_alloc&) {
        return give_back();
    }
    return give_back();
}

// One turn of the accept loop. Throws std::bad_alloc only while no connection is held, or after
// the one held was answered.
void accept_one(const platform::Socket& listener, const std::shared_ptr<const AgentConfig>& config,
                const std::shared_ptr<ServiceState>& state,
                const std::shared_ptr<InFlightCounter>& in_flight,
                const std::atomic<bool>& keep_running, ThreadStarter start_thread,
                const std::shared_ptr<IdleThreads>& idle, const BusyRefusal& busy) {
    auto connection = platform::accept_connection(listener);
    if (!keep_running.load())
        return;  // the wake-up connection of a stop, or a page too late: closed unserved
    if (!connection) {
        log_line("accept failed: " + connection.error());
        platform::sleep_milliseconds(ACCEPT_RETRY_PAUSE_MS);
        return;
    }
    if (in_flight->load() >= MAX_IN_FLIGHT) {
        busy.refuse(std::move(*connection));
        log_line("refused a connection: too many in flight");
        return;
    }
    bool served = false;
    try {
        served = serve_on_thread(*connection, config, in_flight, state, start_thread, idle);
    } catch (const std::bad_alloc&) {
        served = false;
    }
    if (!served)
        busy.refuse(std::move(*connection));
}

}  // namespace

void serve_connections(const platform::Socket& listener, std::shared_ptr<const AgentConfig> config,
                       std::shared_ptr<ServiceState> state,
                       std::shared_ptr<InFlightCounter> in_flight,
                       const std::atomic<bool>& keep_running, ThreadStarter start_thread) {
    const auto idle = std::make_shared<IdleThreads>();
    const BusyRefusal busy(config->extra_origins);
    while (keep_running.load()) {
        // Memory running out must not end the agent: the connection of the moment is answered
        // busy (or, when no memory was left to accept it, never taken), and the loop goes on.
        try {
            accept_one(listener, config, state, in_flight, keep_running, start_thread, idle, busy);
        } catch (const std::bad_alloc&) {
            platform::sleep_milliseconds(ACCEPT_RETRY_PAUSE_MS);
        }
    }
}

}  // namespace tavrel
