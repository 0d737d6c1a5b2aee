#include "session/session_port.h"

#include <algorithm>

#include "agent_constants.h"

namespace tavrel {
namespace {

std::string in_use_message(std::uint16_t port) {
    return "Port " + std::to_string(port) +
           " is already in use \u2014 the agent may already be running. Use --port <n> to pick "
           "another.";
}

std::string listen_error(std::uint16_t port, const std::string& error) {
    return "Could not listen on 127.0.0.1:" + std::to_string(port) + ": " + error;
}

}  // namespace

bool answers_as_this_agent(std::string_view health_body) {
    return health_body.find("\"name\":\"" + std::string(PROGRAM_NAME) + "\"") !=
           std::string_view::npos;
}

std::uint16_t last_session_port(std::uint16_t configured, std::uint16_t count) {
    return static_cast<std::uint16_t>(
        std::min<unsigned>(configured + std::max<unsigned>(count, 1U) - 1U, 65535U));
}

bool answers_other_session(std::string_view health_body) {
    return health_body.find("\"otherSession\":true") != std::string_view::npos;
}

std::expected<SessionPort, std::string> bind_session_port(std::uint16_t configured,
                                                          const PortBinder& bind,
                                                          const HealthProbe& probe,
                                                          std::uint16_t count) {
    auto first = bind(configured);
    if (first)
        return SessionPort{std::move(*first), configured, false};
    if (!platform::address_in_use(first.error()))
        return std::unexpected(listen_error(configured, first.error().text()));
    const auto holder = probe(configured);
    if (!holder || !answers_other_session(*holder))
        return std::unexpected(in_use_message(configured));

    const unsigned last = last_session_port(configured, count);
    for (unsigned candidate = configured + 1U; candidate <= last; ++candidate) {
        const auto port = static_cast<std::uint16_t>(candidate);
        auto bound = bind(port);
        if (bound)
            return SessionPort{std::move(*bound), port, true};
        if (!platform::address_in_use(bound.error()))
            return std::unexpected(listen_error(port, bound.error().text()));
        // This session's agent already runs on a later port (it moved there earlier): a second
        // one must not take yet another port.
        const auto answer = probe(port);
        if (answer && !answers_other_session(*answer) && answers_as_this_agent(*answer))
            return std::unexpected(in_use_message(port));
    }
    return std::unexpected("Ports " + std::to_string(configured) + " to " + std::to_string(last) +
                           " are all in use by other users' print agents or other programs. Use "
                           "--port <n> to pick another range.");
}

std::optional<std::string_view> impostor_note(bool token_required, bool other_users_logged_on) {
    if (token_required || !other_users_logged_on)
        return std::nullopt;
    return IMPOSTOR_NOTE;
}

std::string moved_port_line(std::uint16_t configured, std::uint16_t port) {
    return "port " + std::to_string(configured) +
           " belongs to another user's session \u2014 this session's agent listens on " +
           std::to_string(port);
}

SessionAgentSearch find_session_agent(std::uint16_t configured, const HealthProbe& probe,
                                      std::uint16_t count) {
    SessionAgentSearch search{configured, std::nullopt, {}};
    const unsigned last = last_session_port(configured, count);
    for (unsigned candidate = configured; candidate <= last; ++candidate) {
        const auto port = static_cast<std::uint16_t>(candidate);
        auto answer = probe(port);
        if (!answer)
            continue;
        if (answers_other_session(*answer)) {
            search.other_sessions.push_back(port);
            continue;
        }
        search.port = port;
        search.answer = std::move(answer);
        break;
    }
    return search;
}

}  // namespace tavrel
