#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "http/agent_config.h"
#include "http/service_state.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace tavrel {

inline constexpr int LISTEN_BACKLOG = 128;
// Connection threads need little stack (buffers live on the heap); a small reservation keeps
// thread start-up cheap and the resident set small.
inline constexpr std::size_t CONNECTION_THREAD_STACK_BYTES = 256 * 1024;

using InFlightCounter = std::atomic<std::size_t>;
using ThreadStarter = decltype(&platform::start_detached_thread);

// The accept loop: each connection on its own detached thread, at most MAX_IN_FLIGHT at a time.
// A connection beyond that, or one for which no thread can be started, is answered busy (503)
// by the loop itself.
// Runs while `keep_running` is true; whoever clears it wakes the loop with a connection of its
// own, which is closed unserved.
void serve_connections(const platform::Socket& listener, std::shared_ptr<const AgentConfig> config,
                       std::shared_ptr<ServiceState> state,
                       std::shared_ptr<InFlightCounter> in_flight,
                       const std::atomic<bool>& keep_running,
                       ThreadStarter start_thread = platform::start_detached_thread);

}  // namespace tavrel
