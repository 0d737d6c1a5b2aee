#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "http/agent_config.h"
#include "http/request.h"
#include "http/response.h"

namespace tavrel {

// The method upper-cased (ASCII letters only).
std::string method_name(const Request& request);

// The path without its query.
std::string_view route_of(std::string_view path);

bool origin_allowed(const std::optional<std::string>& origin,
                    const std::vector<std::string>& extra_origins);

// A Host header must name this machine's loopback, so a page whose domain re-points to
// 127.0.0.1 (DNS rebinding) cannot reach the agent.
bool host_allowed(std::string_view host);

// The value of `name` in the path's query, as it stands (not decoded).
std::optional<std::string_view> query_parameter(std::string_view path, std::string_view name);

// A page's challenge to the agent in GET /health?challenge=...: 16 to 128 letters, digits, '-'
// and '_' (hex or URL-safe Base64 of fresh random bytes); anything else is no challenge.
inline constexpr std::size_t MIN_CHALLENGE_LENGTH = 16;
inline constexpr std::size_t MAX_CHALLENGE_LENGTH = 128;
std::optional<std::string_view> health_challenge(std::string_view path);

bool token_accepted(const Request& request, std::string_view route, std::string_view method,
                    std::string_view token);

struct PolicyDecision {
    std::optional<std::string> allow_origin;
    std::optional<Response> response;  // present: answer with it, do not route
};

PolicyDecision apply_policy(const Request& request, const AgentConfig& config);

}  // namespace tavrel
