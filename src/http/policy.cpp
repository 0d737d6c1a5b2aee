#include "http/policy.h"

#include <algorithm>
#include <array>

#include "build_settings.h"
#include "event_log/event_log.h"
#include "text/excerpt.h"
#include "text/log_escape.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

std::string host_of_origin(std::string_view origin) {
    const auto scheme_end = origin.find("://");
    std::string_view authority = origin.substr(scheme_end + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    std::string_view host;
    if (authority.starts_with('[') && authority.find(']') != std::string_view::npos) {
        host = authority.substr(1, authority.find(']') - 1);
    } else {
        host = authority.substr(0, authority.find(':'));
    }
    return ascii_lower(host);
}

bool is_builtin_origin(std::string_view origin) {
    const std::string domain = PRODUCT_DOMAIN;
    const std::string shell = SHELL_HOST;
    const std::array<std::string, 6> exact = {
        "https://" + domain,     "https://www." + domain, "http://localhost:3000",
        "http://127.0.0.1:3000", "http://" + shell,       "https://" + shell,
    };
    return std::ranges::find(exact, origin) != exact.end();
}

// Equal-length secrets are compared without an early exit, so timing does not reveal a prefix.
bool secrets_equal(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    unsigned char difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        difference |= static_cast<unsigned char>(a[i] ^ b[i]);
    }
    return difference == 0;
}

}  // namespace

std::optional<std::string_view> query_parameter(std::string_view path, std::string_view name) {
    const auto question = path.find('?');
    if (question == std::string_view::npos)
        return std::nullopt;
    std::string_view rest = path.substr(question + 1);
    while (true) {
        const auto amp = rest.find('&');
        const std::string_view piece = rest.substr(0, amp);
        const auto eq = piece.find('=');
        if (eq != std::string_view::npos && piece.substr(0, eq) == name) {
            return piece.substr(eq + 1);
        }
        if (amp == std::string_view::npos)
            return std::nullopt;
        rest.remove_prefix(amp + 1);
    }
}

std::optional<std::string_view> health_challenge(std::string_view path) {
    const auto challenge = query_parameter(path, "challenge");
    if (!challenge || challenge->size() < MIN_CHALLENGE_LENGTH ||
        challenge->size() > MAX_CHALLENGE_LENGTH)
        return std::nullopt;
    for (const char c : *challenge) {
        const bool letter_or_digit =
            (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!letter_or_digit && c != '-' && c != '_')
            return std::nullopt;
    }
    return challenge;
}

std::string method_name(const Request& request) {
    return ascii_upper(request.method);
}

std::string_view route_of(std::string_view path) {
    return path.substr(0, path.find('?'));
}

bool origin_allowed(const std::optional<std::string>& origin,
                    const std::vector<std::string>& extra_origins) {
    if (!origin || origin->empty())
        return true;
    // An allowed origin is echoed into a response header, where a line break would start a header
    // of the client's choosing.
    if (origin->find("://") == std::string::npos || has_control_character(*origin))
        return false;
    if (std::ranges::find(extra_origins, *origin) != extra_origins.end())
        return true;
    if (is_builtin_origin(*origin))
        return true;
    const std::string host = host_of_origin(*origin);
    return host.ends_with("." + std::string(PRODUCT_DOMAIN)) || host == "localhost" ||
           host == "127.0.0.1" || host == "::1";
}

bool host_allowed(std::string_view host_header) {
    if (has_control_character(host_header))
        return false;
    std::string_view host;
    if (host_header.starts_with('[')) {
        host = host_header.substr(0, host_header.find(']') + 1);
    } else {
        host = host_header.substr(0, host_header.find(':'));
    }
    const std::string lower = ascii_lower(host);
    return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

bool token_accepted(const Request& request, std::string_view route, std::string_view method,
                    std::string_view token) {
    if (token.empty())
        return true;
    std::optional<std::string_view> supplied;
    if (request.token) {
        supplied = *request.token;
    } else if (method == "GET" && route == "/") {
        supplied = query_parameter(request.path, "token");
    } else if (method == "GET" && route == "/health" && health_challenge(request.path)) {
        // A page asks an agent to prove it knows the token before trusting it with the token:
        // that question must be answered without one.
        return true;
    }
    return supplied && secrets_equal(*supplied, token);
}

PolicyDecision apply_policy(const Request& request, const AgentConfig& config) {
    const std::string method = method_name(request);
    const std::string_view route = route_of(request.path);
    PolicyDecision decision;

    if (request.host && !host_allowed(*request.host)) {
        log_line("blocked " + log_excerpt(method) + " " + log_excerpt(route) + " for host " +
                 log_excerpt(*request.host));
        decision.response =
            error_response(403, "Host " + excerpt(*request.host) + " is not allowed.");
        return decision;
    }

    const bool allowed = origin_allowed(request.origin, config.extra_origins);
    if (allowed && request.origin) {
        decision.allow_origin = request.origin;
    }
    const std::string origin = request.origin.value_or("");
    if (!allowed) {
        if (method == "OPTIONS") {
            log_line("blocked preflight from disallowed origin " + log_excerpt(origin));
        } else {
            log_line("blocked " + log_excerpt(method) + " " + log_excerpt(route) +
                     " from disallowed origin " + log_excerpt(origin));
        }
        decision.response =
            error_response(403, "Origin " + excerpt(origin) + " is not allowed to print.");
    } else if (method == "OPTIONS") {
        decision.response = Response{204, std::string(CONTENT_TYPE_JSON), ""};
    } else if (!token_accepted(request, route, method, config.token)) {
        decision.response = error_response(401, "Missing or invalid print token.");
    }
    return decision;
}

}  // namespace tavrel
