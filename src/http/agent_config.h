#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "http/memory_budget.h"
#include "platform/connection_owner.h"
#include "platform/socket.h"

namespace tavrel {

class SettingsWatch;

// Finds out the session of the process that opened an accepted connection.
using OwnerLookup = std::function<platform::OwnerLookupResult(const platform::Socket&)>;
// Finds where a session's own agent listens among the ports of the range.
using AgentPortLookup = std::function<std::expected<std::optional<std::uint16_t>, std::string>(
    platform::SessionKey, platform::PortRange)>;

// What every connection thread needs; immutable once the listener starts.
struct AgentConfig {
    std::string token;
    std::vector<std::string> extra_origins;
    std::uint16_t port = 0;
    // Shared by all connections for bodies, parsed documents and print data.
    std::size_t memory_budget_bytes = REQUEST_MEMORY_BUDGET_BYTES;
    // The session this agent serves; unset, every connection is served without asking whose it is.
    std::optional<platform::OwnSession> session{};
    // The file this agent logs to, told to local programs such as --status; none without one.
    std::optional<std::string> log_file{};
    // Set by the machine's policy: the status page says "(policy)" next to them.
    bool port_from_policy = false;
    bool token_from_policy = false;
    // Started in a terminal or console window, which ends it when closed: the status page says so.
    bool in_terminal = false;
    OwnerLookup owner_lookup = platform::connection_owner;
    // The ports the machine's agents share: a refused page is told which of them is its own
    // agent's. Empty (first 0), it is told nothing more.
    platform::PortRange session_ports{};
    AgentPortLookup agent_port_lookup = platform::find_session_listener;
    // Takes a changed token and origins list from the user's settings file for each request;
    // none, the settings above hold for the agent's life.
    std::shared_ptr<SettingsWatch> settings_watch{};
};

// The settings for a request that arrives now: `config`, or the newer ones its settings watch
// took from the settings file (held in `holder` for as long as the request needs them).
const AgentConfig& settings_for_request(const AgentConfig& config,
                                        std::shared_ptr<const AgentConfig>& holder);

}  // namespace tavrel
