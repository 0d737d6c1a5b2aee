#pragma once

#include <expected>
#include <string>

#include "http/agent_config.h"
#include "http/request.h"
#include "http/response.h"
#include "platform/socket.h"

namespace tavrel {

// The whole life of one connection: read one request, decide, answer, close.
std::expected<void, std::string> handle_connection(platform::Socket connection,
                                                   const AgentConfig& config);

// The answer to a request that passed the origin and token policy.
Response route_request(const Request& request, const AgentConfig& config);

}  // namespace tavrel
