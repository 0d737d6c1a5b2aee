#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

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

// Why the session of a connection is not known. The two are told apart because they call for
// opposite answers: a client that is gone has left nobody to answer (and its request may have come
// from anyone), while a system that cannot be asked says nothing about the client at all.
enum class OwnerUnknown {
    // The client's end is closed: no longer in the system's table of connections, or waiting out
    // TIME_WAIT, whose socket has no owner any more.
    client_gone,
    // The system cannot be asked (the query is missing or refused), or does not name an owner for
    // a connection that is still open (under Wine no Windows process owns a Linux program's
    // socket).
    cannot_ask,
};

struct OwnerLookupError {
    OwnerUnknown reason = OwnerUnknown::cannot_ask;
    std::string message;
};

using OwnerLookupResult = std::expected<SessionKey, OwnerLookupError>;

// The session of the process that opened the client end of an accepted loopback connection.
[[nodiscard]] OwnerLookupResult connection_owner(const Socket& accepted);

#ifndef _WIN32
// What connection_owner() asks the kernel once it knows both ends: the session of the process
// whose socket is the client end (address and port in network byte order, as the sockets API
// gives them) of a connection to the server end.
[[nodiscard]] OwnerLookupResult connection_owner_between(std::uint32_t client_address,
                                                         std::uint16_t client_port,
                                                         std::uint32_t server_address,
                                                         std::uint16_t server_port);
#endif

#ifdef _WIN32
// connection_owner() without its shortcut for a machine with one user session: the owner of the
// client's end in the system's TCP table, and that process's session.
[[nodiscard]] OwnerLookupResult connection_owner_from_tcp_table(const Socket& accepted);

// The session of a process from the system's process list, which needs no access to the process
// itself (another user's processes cannot be opened by a standard user). A process that is not
// running is client_gone.
[[nodiscard]] OwnerLookupResult session_from_process_list(std::uint32_t pid);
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

// Whether users other than `own_user` are logged on, from the names of the users the system lists
// as logged on (Linux: its utmpx records of user processes).
[[nodiscard]] bool other_users_among(std::span<const std::string> logged_on,
                                     std::string_view own_user);

// Whether other users are logged on to this machine now (Linux: utmpx records of another user's
// login; Windows: another user's session that is logged on). Then a page cannot tell this user's
// agent from a program of another user listening on a port of the range, unless a token proves it.
[[nodiscard]] std::expected<bool, std::string> other_users_logged_on();

// An IPv4 endpoint in host byte order.
struct TcpEndpoint {
    std::uint32_t address = 0;
    std::uint16_t port = 0;
    bool operator==(const TcpEndpoint&) const = default;
};

// Where a socket of the system's TCP table stands.
enum class TcpRowState {
    open,       // connecting or established
    closing,    // one side has closed (FIN_WAIT, CLOSING, CLOSE_WAIT, LAST_ACK, CLOSED)
    time_wait,  // closed, waiting out stray segments
};

// One row of the system's TCP table with the process that owns the socket.
struct TcpOwnerRow {
    TcpEndpoint local;
    TcpEndpoint remote;
    std::uint32_t pid = 0;
    TcpRowState state = TcpRowState::open;
};

// What the system's TCP table says about the client end of a connection.
struct ClientEnd {
    enum class Kind {
        process,  // owned by `pid`
        gone,     // no row, or only rows of a closed socket
        unknown,  // open, but owned by no process the table names, or by several
    };
    Kind kind = Kind::unknown;
    std::uint32_t pid = 0;
    bool operator==(const ClientEnd&) const = default;
};

// The client end of a connection from `client` to `agent`: the rows whose local end is the
// client's and whose remote end is the agent's, so both ports and both addresses must match.
// Windows hands the sockets of ended processes to the idle and system pseudo-processes (ids 0 and
// 4): such a row, once closing, and any row in TIME_WAIT, is a client that is gone; an open one
// names no owner.
[[nodiscard]] ClientEnd client_process(std::span<const TcpOwnerRow> rows, TcpEndpoint client,
                                       TcpEndpoint agent);

// The ports a machine's agents take, both ends included.
struct PortRange {
    std::uint16_t first = 0;
    std::uint16_t last = 0;
};

// A socket listening on `local`, and whose it is (the user id on Linux, the session of its
// process on Windows).
struct ListenerRow {
    TcpEndpoint local;
    SessionKey owner = 0;
};

// The lowest port of `range` on which a socket of `owner` listens on 127.0.0.1: where that
// session's agent is to be found. None when it has none there.
[[nodiscard]] std::optional<std::uint16_t> session_listener_port(std::span<const ListenerRow> rows,
                                                                 SessionKey owner, PortRange range);

// The same, asked of the system's table of listening sockets (only those; the connections are
// never read, so the cost grows with the listeners of the machine, not its traffic). Asked only
// for a refused connection, to tell its page where its own agent is.
[[nodiscard]] std::expected<std::optional<std::uint16_t>, std::string> find_session_listener(
    SessionKey owner, PortRange range);

}  // namespace tavrel::platform
