#pragma once

#include <expected>
#include <string>

#include "http/agent_config.h"
#include "http/request.h"
#include "http/response.h"
#include "http/service_state.h"
#include "platform/socket.h"

namespace tavrel {

// The whole life of one connection: read the head, decide, read the body, answer, close.
std::expected<void, std::string> handle_connection(platform::Socket connection,
                                                   const AgentConfig& config, ServiceState& state);

// The answer to a request that passed the origin and token policy.
Response route_request(const Request& request, const AgentConfig& config, ServiceState& state);

}  // namespace tavrel
