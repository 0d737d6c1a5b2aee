#include "http/listener.h"

#include <string>

#include "agent_constants.h"
#include "http/router.h"
#include "joblog/joblog.h"
#include "platform/memory.h"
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
            auto result = handle_connection(std::move(*socket), *config, *state);
            if (!result) {
                log_line("connection error: " + result.error());
            }
            slot.reset();
        },
        CONNECTION_THREAD_STACK_BYTES);
    if (!started) {
        log_line("could not start a connection thread: " + started.error());
    }
}

}  // namespace

void accept_connections(const platform::Socket& listener, std::shared_ptr<const AgentConfig> config,
                        std::shared_ptr<InFlightCounter> in_flight,
                        const std::atomic<bool>& keep_running, ThreadStarter start_thread) {
    auto state = std::make_shared<ServiceState>(config->memory_budget_bytes);
    // Opened once the port is ours, so a second start on a taken port never touches the journal.
    if (config->journal_file)
        open_job_journal(state->job_ids, *config->journal_file, JOURNAL_FLUSH);
    while (keep_running.load()) {
        auto connection = platform::accept_connection(listener);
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

void run_listener(const AgentConfig& config) {
    platform::start_sockets();
    platform::return_large_blocks_to_system();
    auto listener = platform::listen_on_loopback(config.port, LISTEN_BACKLOG);
    if (!listener) {
        if (listener.error().address_in_use) {
            log_line(
                "Port " + std::to_string(config.port) +
                " is already in use \u2014 the agent may already be running. Use --port <n> to "
                "pick another.");
        } else {
            log_line("Could not listen on 127.0.0.1:" + std::to_string(config.port) + ": " +
                     listener.error().error);
        }
        return;
    }
    const std::atomic<bool> forever{true};
    accept_connections(*listener, std::make_shared<const AgentConfig>(config),
                       std::make_shared<InFlightCounter>(0), forever);
}

}  // namespace tavrel
