#include "http/session_guard.h"

#include "event_log/event_log.h"

namespace tavrel {

ConnectionVerdict judge_connection(const platform::OwnerLookupResult& client,
                                   const std::optional<platform::SessionKey>& own) {
    if (!client && client.error().reason == platform::OwnerUnknown::client_gone)
        return ConnectionVerdict::client_gone;
    if (!client || !own || *client == *own)
        return ConnectionVerdict::serve;
    return ConnectionVerdict::other_session;
}

Response other_session_response(std::optional<std::uint16_t> agent_port) {
    auto members = error_members(OTHER_SESSION_MESSAGE).boolean("otherSession", true);
    if (agent_port)
        members.number("agentPort", *agent_port);
    return json_response(403, members);
}

std::optional<std::uint16_t> AgentPortMemory::port_for(platform::SessionKey client,
                                                       platform::PortRange range,
                                                       const AgentPortLookup& lookup,
                                                       std::chrono::steady_clock::time_point now) {
    const std::lock_guard lock(mutex_);
    for (const auto& entry : entries_) {
        if (entry.used && entry.client == client && entry.port && now - entry.at < KEPT_FOR)
            return entry.port;
    }
    lookups_.fetch_add(1);
    const auto found = lookup(client, range);
    const std::optional<std::uint16_t> port = found ? *found : std::nullopt;
    if (port) {
        entries_[next_] = Entry{client, port, now, true};
        next_ = (next_ + 1) % entries_.size();
    }
    return port;
}

Response refuse_other_session(platform::SessionKey client, const AgentConfig& config,
                              AgentPortMemory& memory) {
    if (config.session_ports.first == 0 || !config.agent_port_lookup)
        return other_session_response();
    return other_session_response(memory.port_for(
        client, config.session_ports, config.agent_port_lookup, std::chrono::steady_clock::now()));
}

bool LogLimiter::allow(std::chrono::steady_clock::time_point now) {
    const auto ticks = now.time_since_epoch().count();
    auto next = next_.load();
    while (ticks >= next) {
        if (next_.compare_exchange_weak(next, ticks + interval_.count()))
            return true;
    }
    return false;
}

SessionCheck check_connection_session(const platform::Socket& connection, const AgentConfig& config,
                                      SessionLogLimits& limits) {
    if (!config.session || !config.owner_lookup)
        return SessionCheck{};
    const auto client = config.owner_lookup(connection);
    const auto verdict = judge_connection(client, config.session->key);
    const auto now = std::chrono::steady_clock::now();
    if (verdict == ConnectionVerdict::client_gone && limits.gone.allow(now)) {
        log_line("refused a connection closed by its client before its session could be told (" +
                 client.error().message + "); further ones within a minute are not logged");
    }
    if (verdict == ConnectionVerdict::serve && !client && !limits.unknown_logged.exchange(true)) {
        log_line("could not tell whose session a connection came from (served): " +
                 client.error().message +
                 "; such connections are served from now on without a further note");
    }
    if (verdict == ConnectionVerdict::other_session && limits.refused.allow(now)) {
        log_line("refused a connection from another user's session (" + std::to_string(*client) +
                 "; this agent serves " + config.session->label +
                 "); further refusals within a minute are not logged");
    }
    return SessionCheck{verdict, verdict == ConnectionVerdict::other_session ? *client : 0};
}

}  // namespace tavrel
