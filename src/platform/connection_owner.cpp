#include "platform/connection_owner.h"

namespace tavrel::platform {
namespace {

// Windows reports sockets left behind by ended processes (TIME_WAIT and the like) as owned by
// the System Idle Process (0) or System (4): never a user's page.
constexpr std::uint32_t IDLE_PROCESS = 0;
constexpr std::uint32_t SYSTEM_PROCESS = 4;

}  // namespace

bool other_users_among(std::span<const std::string> logged_on, std::string_view own_user) {
    for (const auto& user : logged_on) {
        if (!user.empty() && user != own_user)
            return true;
    }
    return false;
}

bool other_user_sessions(std::span<const SessionEntry> sessions, SessionKey own) {
    constexpr SessionKey SERVICES_SESSION = 0;
    for (const auto& session : sessions) {
        if (session.holds_programs && session.id != own && session.id != SERVICES_SESSION)
            return true;
    }
    return false;
}

ClientEnd client_process(std::span<const TcpOwnerRow> rows, TcpEndpoint client, TcpEndpoint agent) {
    std::optional<std::uint32_t> owner;
    bool several_owners = false;
    bool open_without_owner = false;
    for (const auto& row : rows) {
        if (row.local != client || row.remote != agent || row.state == TcpRowState::time_wait)
            continue;
        if (row.pid == IDLE_PROCESS || row.pid == SYSTEM_PROCESS) {
            open_without_owner = open_without_owner || row.state == TcpRowState::open;
            continue;
        }
        several_owners = several_owners || (owner && *owner != row.pid);
        owner = row.pid;
    }
    if (owner && !several_owners)
        return ClientEnd{ClientEnd::Kind::process, *owner};
    if (owner || open_without_owner)
        return ClientEnd{ClientEnd::Kind::unknown, 0};
    return ClientEnd{ClientEnd::Kind::gone, 0};
}

std::optional<std::uint16_t> session_listener_port(std::span<const ListenerRow> rows,
                                                   SessionKey owner, PortRange range) {
    constexpr std::uint32_t LOOPBACK = 0x7F000001;
    std::optional<std::uint16_t> lowest;
    for (const auto& row : rows) {
        if (row.owner != owner || row.local.address != LOOPBACK || row.local.port < range.first ||
            row.local.port > range.last)
            continue;
        if (!lowest || row.local.port < *lowest)
            lowest = row.local.port;
    }
    return lowest;
}

}  // namespace tavrel::platform
