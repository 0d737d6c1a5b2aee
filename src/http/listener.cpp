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
#include "http/session_guard.h"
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

// Hands the connection to a waiting or a new thread, which runs `serve` on it (a callable taking
// the platform::Socket and giving std::expected<void, std::string>) and then lets go of `slot`.
// False when neither took it: the connection is then still in `connection`, for the caller to
// refuse, and the slot has been given back. Throws std::bad_alloc only before the connection was
// handed over.
template <typename Serve>
bool serve_on_thread(platform::Socket& connection, Serve serve,
                     std::shared_ptr<ConnectionSlot> slot, ThreadStarter start_thread,
                     const std::shared_ptr<IdleThreads>& idle) {
    // Shared with the closure, so that the connection comes back here if no thread runs it.
    auto socket = std::make_shared<platform::Socket>();
    IdleThreads::Work work = [socket, serve = std::move(serve), slot = std::move(slot)]() mutable {
        // An exception must never end the process: a thread it leaves terminates everything.
        try {
            auto result = serve(std::move(*socket));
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
        work = nullptr;  // the slot goes back before the caller answers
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

// What the accept loop shares across its turns.
struct AcceptLoop {
    std::shared_ptr<const AgentConfig> config;
    std::shared_ptr<ServiceState> state;
    ConnectionSlots slots;
    ThreadStarter start_thread;
    std::shared_ptr<IdleThreads> idle;
    BusyRefusal busy;
    // Another session's refusal as the accepting thread gives it, without its caller's port.
    BusyRefusal other_session;
};

// Whether the client has begun to send its request within the short wait the busy answer allows.
bool request_begun(const platform::Socket& connection) {
    const auto readable = platform::wait_readable(connection, BUSY_HEAD_WAIT);
    return readable && *readable;
}

// A connection of this session, or of one that cannot be told: it takes one of this session's
// slots, or is answered busy.
void admit_own(platform::Socket connection, AcceptLoop& loop) {
    std::expected<std::shared_ptr<ConnectionSlot>, OwnSlotRefusal> slot;
    bool looked = false;
    try {
        slot = loop.slots.take_own(false);
        // With the slots for connections without a request all taken, only one whose request
        // has begun is served.
        if (!slot && slot.error() == OwnSlotRefusal::too_many_waiting) {
            looked = true;
            if (request_begun(connection))
                slot = loop.slots.take_own(true);
        }
    } catch (const std::bad_alloc&) {
        loop.busy.refuse(std::move(connection));
        return;
    }
    if (!slot) {
        if (slot.error() == OwnSlotRefusal::all_taken) {
            loop.busy.refuse(std::move(connection));
            log_line("refused a connection: too many in flight");
        } else {
            loop.busy.refuse(std::move(connection),
                             looked ? std::chrono::milliseconds(0) : BUSY_HEAD_WAIT);
            log_line("refused a connection that sent no request: " + std::to_string(WAITING_SLOTS) +
                     " connections are waiting for theirs");
        }
        return;
    }
    ConnectionSlot* const arrival = slot->get();
    bool served = false;
    try {
        served = serve_on_thread(
            connection,
            [config = loop.config, state = loop.state, arrival](platform::Socket socket) {
                return serve_connection(std::move(socket), *config, *state, arrival);
            },
            std::move(*slot), loop.start_thread, loop.idle);
    } catch (const std::bad_alloc&) {
        served = false;
    }
    if (!served)
        loop.busy.refuse(std::move(connection));
}

// A connection of another user's session: one of the few slots of other sessions. Beyond its
// session's share it gets the refusal from the accepting thread at once, without waiting for its
// head (an allowed page's origin is echoed only when its head is already there): another
// session's program holding connections cannot slow the loop down, and a page or an agent that is
// starting still learns that this agent is another session's and looks on (a busy answer would
// tell it to come back, and an agent starting would take a port held by no agent for one it must
// not pass over). One that has a slot but no thread is answered busy, as this session's are.
void admit_other_session(platform::Socket connection, platform::SessionKey owner,
                         AcceptLoop& loop) {
    bool served = false;
    try {
        auto slot = loop.slots.take_other_session(owner);
        if (!slot) {
            loop.other_session.refuse(std::move(connection), std::chrono::milliseconds(0));
            return;
        }
        served = serve_on_thread(
            connection,
            [config = loop.config, state = loop.state, owner](platform::Socket socket) {
                return answer_other_session(std::move(socket), *config, *state, owner);
            },
            std::move(slot), loop.start_thread, loop.idle);
    } catch (const std::bad_alloc&) {
        served = false;
    }
    if (!served)
        loop.busy.refuse(std::move(connection));
}

// One turn of the accept loop. Throws std::bad_alloc only while no connection is held, or after
// the one held was answered or closed.
void accept_one(const platform::Socket& listener, const std::atomic<bool>& keep_running,
                AcceptLoop& loop) {
    auto connection = platform::accept_connection(listener);
    if (!keep_running.load())
        return;  // the wake-up connection of a stop, or a page too late: closed unserved
    if (!connection) {
        log_line("accept failed: " + connection.error());
        platform::sleep_milliseconds(ACCEPT_RETRY_PAUSE_MS);
        return;
    }
    // Whose it is decides which slots it may take, so it is asked before the connection takes
    // any or is waited for.
    SessionCheck check;
    try {
        check = check_connection_session(*connection, *loop.config, loop.state->session_log);
    } catch (const std::bad_alloc&) {
        loop.busy.refuse(std::move(*connection));
        return;
    }
    switch (check.verdict) {
        case ConnectionVerdict::client_gone:
            // Nothing is printed or remembered for it; the socket closes as this returns.
            return;
        case ConnectionVerdict::other_session:
            admit_other_session(std::move(*connection), check.client, loop);
            return;
        case ConnectionVerdict::serve:
            admit_own(std::move(*connection), loop);
            return;
    }
}

}  // namespace

void serve_connections(const platform::Socket& listener, std::shared_ptr<const AgentConfig> config,
                       std::shared_ptr<ServiceState> state,
                       std::shared_ptr<InFlightCounter> in_flight,
                       const std::atomic<bool>& keep_running, ThreadStarter start_thread) {
    AcceptLoop loop{config,
                    std::move(state),
                    ConnectionSlots(std::move(in_flight)),
                    start_thread,
                    std::make_shared<IdleThreads>(),
                    BusyRefusal(config->extra_origins),
                    BusyRefusal(config->extra_origins, other_session_response())};
    while (keep_running.load()) {
        // Memory running out must not end the agent: the connection of the moment is answered
        // busy (or, when no memory was left to accept it, never taken), and the loop goes on.
        try {
            accept_one(listener, keep_running, loop);
        } catch (const std::bad_alloc&) {
            platform::sleep_milliseconds(ACCEPT_RETRY_PAUSE_MS);
        }
    }
}

}  // namespace tavrel
