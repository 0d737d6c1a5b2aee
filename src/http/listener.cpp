#include "http/listener.h"

#include <new>
#include <string>

#include "agent_constants.h"
#include "event_log/event_log.h"
#include "http/router.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

// A failing accept (for example when the process is out of descriptors) must not spin a core.
constexpr unsigned ACCEPT_RETRY_PAUSE_MS = 50;

// Frees one connection slot when the last owner lets go of it.
class InFlightSlot {
  public:
    explicit InFlightSlot(std::shared_ptr<InFlightCounter> counter)
        : counter_(std::move(counter)) {}
    ~InFlightSlot() { counter_->fetch_sub(1); }
    InFlightSlot(const InFlightSlot&) = delete;
    InFlightSlot& operator=(const InFlightSlot&) = delete;

  private:
    std::shared_ptr<InFlightCounter> counter_;
};

void serve_on_thread(platform::Socket connection, std::shared_ptr<const AgentConfig> config,
                     std::shared_ptr<InFlightCounter> in_flight,
                     std::shared_ptr<ServiceState> state, ThreadStarter start_thread) {
    // The closure owns the connection and the slot; if the thread never starts, destroying the
    // closure closes the connection and frees the slot.
    auto slot = std::make_shared<InFlightSlot>(std::move(in_flight));
    auto socket = std::make_shared<platform::Socket>(std::move(connection));
    auto started = start_thread(
        [socket, config, state, slot = std::move(slot)]() mutable {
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
        },
        CONNECTION_THREAD_STACK_BYTES);
    if (!started) {
        log_line("could not start a connection thread: " + started.error());
    }
}

}  // namespace

void serve_connections(const platform::Socket& listener, std::shared_ptr<const AgentConfig> config,
                       std::shared_ptr<ServiceState> state,
                       std::shared_ptr<InFlightCounter> in_flight,
                       const std::atomic<bool>& keep_running, ThreadStarter start_thread) {
    while (keep_running.load()) {
        auto connection = platform::accept_connection(listener);
        if (!keep_running.load())
            break;  // the wake-up connection of a stop, or a page too late: closed unserved
        if (!connection) {
            log_line("accept failed: " + connection.error());
            platform::sleep_milliseconds(ACCEPT_RETRY_PAUSE_MS);
            continue;
        }
        if (in_flight->load() >= MAX_IN_FLIGHT) {
            log_line("refused a connection: too many in flight");
            continue;  // `connection` closes here without a byte read or written
        }
        in_flight->fetch_add(1);
        serve_on_thread(std::move(*connection), config, in_flight, state, start_thread);
    }
}

}  // namespace tavrel
