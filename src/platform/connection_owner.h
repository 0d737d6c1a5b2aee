#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "platform/socket.h"

namespace tavrel::platform {

// What connections are told apart by: the user id on Linux, the Remote Desktop Services session id
// on Windows (every user of a terminal server has a session of their own).
using SessionKey = std::uint32_t;

// This process's own session, and how /health names it: the user name on Linux, the session
// number on Windows.
struct OwnSession {
    SessionKey key = 0;
    std::string label;
    bool label_is_number = false;
};

[[nodiscard]] std::expected<OwnSession, std::string> own_session();

// The session of the process that opened the client end of an accepted loopback connection.
// Fails when the system cannot tell (the connection is gone, the query is refused, the owner is
// not visible to this user).
[[nodiscard]] std::expected<SessionKey, std::string> connection_owner(const Socket& accepted);

#ifdef _WIN32
// connection_owner() without its shortcut for a machine with one user session: the owner of the
// client's end in the system's TCP table, and that process's session.
[[nodiscard]] std::expected<SessionKey, std::string> connection_owner_from_tcp_table(
    const Socket& accepted);

// The session of a process from the system's process list, which needs no access to the process
// itself (another user's processes cannot be opened by a standard user).
[[nodiscard]] std::expected<SessionKey, std::string> session_from_process_list(std::uint32_t pid);
#endif

// A Remote Desktop Services session as the system lists it.
struct SessionEntry {
    SessionKey id = 0;
    bool holds_programs = false;  // logged on (active, connected, disconnected), not a listener
};

// Whether any session but this process's own and the services' session 0 can run a browser: when
// none can, every connection comes from this session (or a service), and the costly search of the
// system's TCP table can be left out.
[[nodiscard]] bool other_user_sessions(std::span<const SessionEntry> sessions, SessionKey own);

// An IPv4 endpoint in host byte order.
struct TcpEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const TcpEndpoint&) const = default;
};

// One row of the system's TCP table with the process that owns the socket.
struct TcpOwnerRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    std::uint32_t pid = 0;
};

// The process owning the client end of a connection from `client` to `agent`: the row whose
// local end is the client's and whose remote end is the agent's, so both ports and both addresses
// must match. None when no row or rows of different processes match, and for the idle and system
// pseudo-processes (ids 0 and 4), which own sockets whose process is gone.
[[nodiscard]] std::optional<std::uint32_t> client_process(std::span<const TcpOwnerRow> rows,
                                                          TcpEndpoint client, TcpEndpoint agent);

}  // namespace tavrel::platform
