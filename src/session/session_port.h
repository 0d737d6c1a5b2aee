#pragma once

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_constants.h"
#include "platform/socket.h"

namespace tavrel {

// On a terminal server every session's agent needs a port of its own: the configured port and the
// ones after it, this many in all unless configured (17777 to 17876 by default).
inline constexpr std::uint16_t SESSION_PORT_COUNT = DEFAULT_PORT_COUNT;

// The last port of the range of `count` ports that starts at `configured` (never beyond 65535).
std::uint16_t last_session_port(std::uint16_t configured, std::uint16_t count = SESSION_PORT_COUNT);

struct SessionPort {
    platform::Socket listener;
    std::uint16_t port = 0;
    // Set when the configured port belongs to another session's agent and this one moved on.
    bool moved = false;
};

using PortBinder =
    std::function<std::expected<platform::Socket, platform::OsError>(std::uint16_t port)>;
// The body of the /health answer on a port; none when nothing answered.
using HealthProbe = std::function<std::optional<std::string>(std::uint16_t port)>;

// Whether a /health answer is this program's (the name it gives in it).
bool answers_as_this_agent(std::string_view health_body);

// Whether a /health answer comes from an agent that refused us as another session's.
bool answers_other_session(std::string_view health_body);

// The port this session's agent listens on: the configured one when it is free; when another
// session's agent holds it, the first free port after it within SESSION_PORT_COUNT, passing over
// ports held by other sessions' agents or by other programs (within `count` ports). Anything else
// holding the configured port, or this session's own agent answering on any of them, is the error
// to stop with (the agent is already running, or the port must be configured).
std::expected<SessionPort, std::string> bind_session_port(std::uint16_t configured,
                                                          const PortBinder& bind,
                                                          const HealthProbe& probe,
                                                          std::uint16_t count = SESSION_PORT_COUNT);

// What the banner, --status and the status page say about an agent without a token on a machine
// where other users are logged on: any program of theirs could answer on a port of the range as
// this agent does. None otherwise.
inline constexpr std::string_view IMPOSTOR_NOTE =
    "No token: on this machine with other users, pages cannot tell this agent from an impostor.";
std::optional<std::string_view> impostor_note(bool token_required, bool other_users_logged_on);

// The banner line telling why the agent is not on the configured port.
std::string moved_port_line(std::uint16_t configured, std::uint16_t port);

// This session's agent among the ports a session's agent may use: the first port from
// `configured` on whose /health answer is not another session's refusal. Without one, `port` is
// the configured port and `answer` is empty.
struct SessionAgentSearch {
    std::uint16_t port = 0;
    std::optional<std::string> answer;
    std::vector<std::uint16_t> other_sessions;  // ports whose agent refused us as another session
};
SessionAgentSearch find_session_agent(std::uint16_t configured, const HealthProbe& probe,
                                      std::uint16_t count = SESSION_PORT_COUNT);

}  // namespace tavrel
