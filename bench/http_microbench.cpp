// What one connection costs the agent, split up: the loopback TCP connection alone, the request
// reader and response writer on top of it, the thread the listener starts per connection, and
// for comparison a long-lived thread woken per connection. Every case uses real loopback sockets
// and the agent's own code; times are per connection, client side included.

#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "event_log/event_log.h"
#include "http/agent_config.h"
#include "http/listener.h"
#include "http/router.h"
#include "platform/connection_owner.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace {

using tavrel::AgentConfig;
using tavrel::platform::Socket;

// What wrk sends for GET /health with -H 'Connection: close'.
constexpr std::string_view HEALTH_REQUEST =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";
constexpr std::string_view OK_STATUS_LINE = "HTTP/1.1 200 OK\r\n";

struct Loopback {
    Socket listener;
    std::uint16_t port = 0;
};

std::optional<Loopback> open_listener(benchmark::State& state) {
    tavrel::platform::start_sockets();
    auto listener = tavrel::platform::listen_on_loopback(0, tavrel::LISTEN_BACKLOG);
    if (!listener) {
        state.SkipWithError(("cannot listen: " + listener.error().text()).c_str());
        return std::nullopt;
    }
    const std::uint16_t port = tavrel::platform::local_port(*listener);
    return Loopback{std::move(*listener), port};
}

// One connection as a client sees it, up to the accepted socket on the server side.
struct ConnectedPair {
    Socket client;
    Socket server;
};

std::optional<ConnectedPair> connect_pair(benchmark::State& state, const Loopback& loopback) {
    auto client = tavrel::platform::connect_to_loopback(loopback.port);
    if (!client) {
        state.SkipWithError(("cannot connect: " + client.error()).c_str());
        return std::nullopt;
    }
    auto server = tavrel::platform::accept_connection(loopback.listener);
    if (!server) {
        state.SkipWithError(("cannot accept: " + server.error()).c_str());
        return std::nullopt;
    }
    return ConnectedPair{std::move(*client), std::move(*server)};
}

// Reads until the server closes; the whole answer, so a failure is visible as a wrong status.
std::string read_to_end(const Socket& client) {
    std::string answer;
    std::array<char, 2048> buffer{};
    while (true) {
        auto received = tavrel::platform::receive_some(client, buffer);
        if (!received || *received == 0)
            return answer;
        answer.append(buffer.data(), *received);
    }
}

bool send_request(benchmark::State& state, const Socket& client) {
    if (auto sent = tavrel::platform::send_all(client, HEALTH_REQUEST); !sent) {
        state.SkipWithError(("cannot send: " + sent.error()).c_str());
        return false;
    }
    return true;
}

bool check_answer(benchmark::State& state, std::string_view answer) {
    if (!answer.starts_with(OK_STATUS_LINE)) {
        state.SkipWithError("the agent did not answer 200 OK");
        return false;
    }
    return true;
}

// The floor: connect, accept and close with no HTTP at all.
void BM_LoopbackConnectionOnly(benchmark::State& state) {
    auto loopback = open_listener(state);
    if (!loopback)
        return;
    for (auto _ : state) {
        auto pair = connect_pair(state, *loopback);
        if (!pair)
            break;
        pair->server.close();
        benchmark::DoNotOptimize(read_to_end(pair->client));
    }
    state.SetItemsProcessed(state.iterations());
}

// The request reader, policy, router and response writer, on the calling thread.
void BM_HandleConnectionInline(benchmark::State& state) {
    auto loopback = open_listener(state);
    if (!loopback)
        return;
    const AgentConfig config{{}, {}, loopback->port};
    tavrel::ServiceState shared(config.memory_budget_bytes);
    for (auto _ : state) {
        auto pair = connect_pair(state, *loopback);
        if (!pair || !send_request(state, pair->client))
            break;
        if (auto handled = tavrel::handle_connection(std::move(pair->server), config, shared);
            !handled) {
            state.SkipWithError(("handle_connection failed: " + handled.error()).c_str());
            break;
        }
        if (!check_answer(state, read_to_end(pair->client)))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}

// As the listener does it: a new detached thread with the agent's stack size per connection.
void BM_HandleConnectionOnNewThread(benchmark::State& state) {
    auto loopback = open_listener(state);
    if (!loopback)
        return;
    const auto config = std::make_shared<const AgentConfig>(AgentConfig{{}, {}, loopback->port});
    auto shared = std::make_shared<tavrel::ServiceState>(config->memory_budget_bytes);
    for (auto _ : state) {
        auto pair = connect_pair(state, *loopback);
        if (!pair || !send_request(state, pair->client))
            break;
        auto server = std::make_shared<Socket>(std::move(pair->server));
        auto started = tavrel::platform::start_detached_thread(
            [server, config, shared]() {
                (void)tavrel::handle_connection(std::move(*server), *config, *shared);
            },
            tavrel::CONNECTION_THREAD_STACK_BYTES);
        if (!started) {
            state.SkipWithError(("cannot start a thread: " + started.error()).c_str());
            break;
        }
        if (!check_answer(state, read_to_end(pair->client)))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}

// One long-lived thread that sleeps until a connection is handed over, as a pool worker would:
// the wake-up of a waiting thread in place of creating and ending one per connection.
class WaitingWorker {
  public:
    explicit WaitingWorker(const AgentConfig& config)
        : config_(config), thread_([this] { serve(); }) {}
    ~WaitingWorker() {
        {
            const std::lock_guard lock(mutex_);
            stopping_ = true;
        }
        wake_.notify_one();
        thread_.join();
    }
    WaitingWorker(const WaitingWorker&) = delete;
    WaitingWorker& operator=(const WaitingWorker&) = delete;

    void hand_over(Socket connection) {
        {
            const std::lock_guard lock(mutex_);
            pending_ = std::move(connection);
        }
        wake_.notify_one();
    }

  private:
    void serve() {
        std::unique_lock lock(mutex_);
        while (true) {
            wake_.wait(lock, [this] { return stopping_ || pending_.has_value(); });
            if (stopping_)
                return;
            Socket connection = std::move(*pending_);
            pending_.reset();
            lock.unlock();
            (void)tavrel::handle_connection(std::move(connection), config_, state_);
            lock.lock();
        }
    }

    const AgentConfig& config_;
    tavrel::ServiceState state_{config_.memory_budget_bytes};
    std::mutex mutex_;
    std::condition_variable wake_;
    std::optional<Socket> pending_;
    bool stopping_ = false;
    std::thread thread_;  // last: starts after the members it uses exist
};

void BM_HandleConnectionOnWaitingThread(benchmark::State& state) {
    auto loopback = open_listener(state);
    if (!loopback)
        return;
    const AgentConfig config{{}, {}, loopback->port};
    WaitingWorker worker(config);
    for (auto _ : state) {
        auto pair = connect_pair(state, *loopback);
        if (!pair || !send_request(state, pair->client))
            break;
        worker.hand_over(std::move(pair->server));
        if (!check_answer(state, read_to_end(pair->client)))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}

// ---- the session check: who opened the connection, asked of the system per connection ----

// Range(0): 0 without the check (no session configured), 1 with it (this process's session and
// the platform's owner lookup, as the agent runs).
AgentConfig config_with_check(benchmark::State& state, std::uint16_t port) {
    AgentConfig config;
    config.port = port;
    if (state.range(0) != 0) {
        auto session = tavrel::platform::own_session();
        if (!session) {
            state.SkipWithError(("no own session: " + session.error()).c_str());
        } else {
            config.session = std::move(*session);
        }
    }
    return config;
}

// A printer stand-in on its own thread: accepts and reads every connection to its end.
class ByteSink {
  public:
    ByteSink() {
        auto listener = tavrel::platform::listen_on_loopback(0, tavrel::LISTEN_BACKLOG);
        if (listener) {
            port_ = tavrel::platform::local_port(*listener);
            listener_ = std::move(*listener);
            thread_ = std::thread([this] { serve(); });
        }
    }
    ~ByteSink() {
        if (!thread_.joinable())
            return;
        stopping_ = true;
        (void)tavrel::platform::connect_to_loopback(port_);
        thread_.join();
    }
    ByteSink(const ByteSink&) = delete;
    ByteSink& operator=(const ByteSink&) = delete;
    std::uint16_t port() const { return port_; }

  private:
    void serve() {
        while (!stopping_) {
            auto connection = tavrel::platform::accept_connection(listener_);
            if (connection)
                (void)read_to_end(*connection);
        }
    }
    Socket listener_;
    std::uint16_t port_ = 0;
    std::atomic<bool> stopping_{false};
    std::thread thread_;
};

std::string print_request(std::uint16_t printer_port) {
    // 2 048 receipt bytes, Base64-encoded: 2 731 characters and one padding character.
    const std::string data = std::string(2731, 'Q') + "=";
    const std::string body =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(printer_port) +
        "},\"dataBase64\":\"" + data + "\"}";
    return "POST /print HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: http://localhost\r\n"
           "Content-Type: application/json\r\nConnection: close\r\nContent-Length: " +
           std::to_string(body.size()) + "\r\n\r\n" + body;
}

void serve_inline(benchmark::State& state, const Loopback& loopback, const AgentConfig& config,
                  std::string_view request) {
    tavrel::ServiceState shared(config.memory_budget_bytes);
    for (auto _ : state) {
        auto pair = connect_pair(state, loopback);
        if (!pair)
            break;
        if (auto sent = tavrel::platform::send_all(pair->client, request); !sent) {
            state.SkipWithError(("cannot send: " + sent.error()).c_str());
            break;
        }
        if (auto handled = tavrel::handle_connection(std::move(pair->server), config, shared);
            !handled) {
            state.SkipWithError(("handle_connection failed: " + handled.error()).c_str());
            break;
        }
        if (!check_answer(state, read_to_end(pair->client)))
            break;
    }
    state.SetItemsProcessed(state.iterations());
}

void BM_HealthSessionCheck(benchmark::State& state) {
    auto loopback = open_listener(state);
    if (!loopback)
        return;
    const AgentConfig config = config_with_check(state, loopback->port);
    serve_inline(state, *loopback, config, HEALTH_REQUEST);
}

void BM_Print2KiBSessionCheck(benchmark::State& state) {
    tavrel::set_log_quiet();  // one log line per job would measure the terminal
    auto loopback = open_listener(state);
    if (!loopback)
        return;
    ByteSink printer;
    if (printer.port() == 0) {
        state.SkipWithError("cannot start the printer stand-in");
        return;
    }
    const AgentConfig config = config_with_check(state, loopback->port);
    serve_inline(state, *loopback, config, print_request(printer.port()));
}

// The owner lookup alone, on a connection that stays open.
void BM_ConnectionOwnerLookup(benchmark::State& state) {
    auto loopback = open_listener(state);
    if (!loopback)
        return;
    auto pair = connect_pair(state, *loopback);
    if (!pair)
        return;
    for (auto _ : state) {
        auto owner = tavrel::platform::connection_owner(pair->server);
        if (!owner) {
            state.SkipWithError(("lookup failed: " + owner.error().message).c_str());
            break;
        }
        benchmark::DoNotOptimize(*owner);
    }
    state.SetItemsProcessed(state.iterations());
}

// What a refusal adds to name the caller's agent: one read of the system's listening sockets,
// with `range(0)` listeners of this process in the range besides whatever the machine has.
void BM_FindSessionListener(benchmark::State& state) {
    tavrel::platform::start_sockets();
    std::vector<tavrel::platform::Socket> held;
    std::uint16_t base = 0;
    for (std::uint16_t candidate = 40000; candidate < 60000 && base == 0; candidate += 211) {
        held.clear();
        for (std::int64_t i = 0; i < state.range(0); ++i) {
            auto socket =
                tavrel::platform::listen_on_loopback(static_cast<std::uint16_t>(candidate + i), 4);
            if (!socket)
                break;
            held.push_back(std::move(*socket));
        }
        if (static_cast<std::int64_t>(held.size()) == state.range(0))
            base = candidate;
    }
    const auto own = tavrel::platform::own_session();
    if (base == 0 || !own) {
        state.SkipWithError("no free range of ports");
        return;
    }
    const tavrel::platform::PortRange range{base, static_cast<std::uint16_t>(base + 99)};
    for (auto _ : state) {
        // Another session's: every listener of the range is read and none is its.
        auto found = tavrel::platform::find_session_listener(own->key + 1, range);
        if (!found) {
            state.SkipWithError(("lookup failed: " + found.error()).c_str());
            break;
        }
        benchmark::DoNotOptimize(found);
    }
    state.SetItemsProcessed(state.iterations());
}

// CPU time of the whole process, so the serving thread's share is counted too.
BENCHMARK(BM_LoopbackConnectionOnly)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_HandleConnectionInline)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_HandleConnectionOnNewThread)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_HandleConnectionOnWaitingThread)->UseRealTime()->MeasureProcessCPUTime();
// Without and with the session check, alternating, so both see the same machine noise.
BENCHMARK(BM_HealthSessionCheck)
    ->ArgName("check")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_Print2KiBSessionCheck)
    ->ArgName("check")
    ->Arg(0)
    ->Arg(1)
    ->Arg(0)
    ->Arg(1)
    ->UseRealTime()
    ->MeasureProcessCPUTime();
BENCHMARK(BM_ConnectionOwnerLookup)->UseRealTime()->MeasureProcessCPUTime();
BENCHMARK(BM_FindSessionListener)->Arg(1)->Arg(100)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace

BENCHMARK_MAIN();
