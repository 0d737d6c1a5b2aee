#include "platform/connection_owner.h"

namespace tavrel::platform {
namespace {

// Windows reports sockets left behind by ended processes (TIME_WAIT and the like) as owned by
// the System Idle Process (0) or System (4): never a user's page.
constexpr std::uint32_t IDLE_PROCESS = 0;
constexpr std::uint32_t SYSTEM_PROCESS = 4;

}  // namespace

bool other_user_sessions(std::span<const SessionEntry> sessions, SessionKey own) {
    constexpr SessionKey SERVICES_SESSION = 0;
    for (const auto& session : sessions) {
        if (session.holds_programs && session.id != own && session.id != SERVICES_SESSION)
            return true;
    }
    return false;
}

std::optional<std::uint32_t> client_process(std::span<const TcpOwnerRow> rows, TcpEndpoint client,
                                            TcpEndpoint agent) {
    std::optional<std::uint32_t> found;
    for (const auto& row : rows) {
        if (row.local != client || row.remote != agent)
            continue;
        if (found && *found != row.pid)
            return std::nullopt;
        found = row.pid;
    }
    if (found && (*found == IDLE_PROCESS || *found == SYSTEM_PROCESS))
        return std::nullopt;
    return found;
}

}  // namespace tavrel::platform
