#pragma once

#include <atomic>
#include <cstddef>
#include <memory>
#include <optional>

#include "http/agent_config.h"
#include "http/connection_slots.h"
#include "http/service_state.h"
#include "platform/socket.h"
#include "platform/thread.h"

namespace tavrel {

inline constexpr int LISTEN_BACKLOG = 128;
// Connection threads need little stack (buffers live on the heap); a small reservation keeps
// thread start-up cheap and the resident set small.
inline constexpr std::size_t CONNECTION_THREAD_STACK_BYTES = 256 * 1024;

using ThreadStarter = decltype(&platform::start_detached_thread);

// The accept loop: each connection on its own detached thread. Whose a connection is, is asked as
// soon as it is accepted, so that it takes a slot of its own kind (connection_slots.h): at most
// MAX_IN_FLIGHT of this session's, of which at most WAITING_SLOTS before their request has
// arrived, and a few per other session, which only hear that this agent is not theirs. A
// connection of this session beyond that, or one for which no thread can be started, is answered
// busy (503) by the loop itself; another session's beyond its share gets its refusal from the
// loop at once.
// Runs while `keep_running` is true; whoever clears it wakes the loop with a connection of its
// own, which is closed unserved.
void serve_connections(const platform::Socket& listener, std::shared_ptr<const AgentConfig> config,
                       std::shared_ptr<ServiceState> state,
                       std::shared_ptr<InFlightCounter> in_flight,
                       const std::atomic<bool>& keep_running,
                       ThreadStarter start_thread = platform::start_detached_thread);

}  // namespace tavrel
