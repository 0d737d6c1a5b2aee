#pragma once

#include <chrono>
#include <expected>
#include <string>

#include "http/agent_config.h"
#include "http/connection_slots.h"
#include "http/request.h"
#include "http/response.h"
#include "http/service_state.h"
#include "platform/socket.h"

namespace tavrel {

// How long another session's connection may take to send its request head: it learns no more
// than that this agent is not its own, and it holds one of the few slots of other sessions.
inline constexpr auto OTHER_SESSION_HEAD_DEADLINE = std::chrono::seconds(2);

// The whole life of one connection: whose it is, then served, refused or closed as below.
std::expected<void, std::string> handle_connection(platform::Socket connection,
                                                   const AgentConfig& config, ServiceState& state);

// A connection this agent serves (its session checked already): read the head, decide, read the
// body, answer, close. The slot, if given, hears when the head has arrived.
std::expected<void, std::string> serve_connection(platform::Socket connection,
                                                  const AgentConfig& config, ServiceState& state,
                                                  ConnectionSlot* slot = nullptr);

// A connection of `client`'s session, another user's: its head, within
// OTHER_SESSION_HEAD_DEADLINE, is answered with the refusal (readable by an allowed page), one that
// cannot be read as a request with 400 as ever; without a head in time it is closed unanswered.
std::expected<void, std::string> answer_other_session(platform::Socket connection,
                                                      const AgentConfig& config,
                                                      ServiceState& state,
                                                      platform::SessionKey client);

// The answer to a request that passed the origin and token policy.
Response route_request(const Request& request, const AgentConfig& config, ServiceState& state);

}  // namespace tavrel
