// Who opened a loopback connection on Windows: the process owning the client end, found in the
// system's TCP table with owning process ids, and that process's Remote Desktop Services session.
//
// Relied on (Microsoft Learn):
// - "GetExtendedTcpTable function (iphlpapi.h)",
//   https://learn.microsoft.com/en-us/windows/win32/api/iphlpapi/nf-iphlpapi-getextendedtcptable
//   (TCP_TABLE_OWNER_PID_ALL with AF_INET gives MIB_TCPTABLE_OWNER_PID; a too small buffer gives
//   ERROR_INSUFFICIENT_BUFFER and the size needed).
// - "MIB_TCPROW_OWNER_PID structure (tcpmib.h)",
//   https://learn.microsoft.com/en-us/windows/win32/api/tcpmib/ns-tcpmib-mib_tcprow_owner_pid
//   (addresses and ports in network byte order; only the low 16 bits of a port are defined).
// - "ProcessIdToSessionId function (processthreadsapi.h)",
//   https://learn.microsoft.com/en-us/windows/win32/api/processthreadsapi/nf-processthreadsapi-processidtosessionid
//   (needs PROCESS_QUERY_INFORMATION on the process). A standard user is not given that right on
//   another user's processes (compare "WTSEnumerateProcessesW function (wtsapi32.h)": only
//   Administrators may list processes running under a different user's context), and those are
//   exactly the clients to refuse. So when the process cannot be opened, the session comes from
//   the system's process list, which names every process's session without opening it:
// - "WTSEnumerateSessionsW function (wtsapi32.h)",
//   https://learn.microsoft.com/en-us/windows/win32/api/wtsapi32/nf-wtsapi32-wtsenumeratesessionsw
//   and "WTS_CONNECTSTATE_CLASS enumeration (wtsapi32.h)": which sessions exist and whether a user
//   is logged on to them (a disconnected session still runs its user's programs).
// - "NtQuerySystemInformation function (winternl.h)",
//   https://learn.microsoft.com/en-us/windows/win32/api/winternl/nf-winternl-ntquerysysteminformation
//   (SystemProcessInformation gives SYSTEM_PROCESS_INFORMATION records with UniqueProcessId and
//   SessionId; Microsoft warns that it may change, so it is looked up at run time and its absence
//   only makes the owner unknown).

#include <iphlpapi.h>
#include <windows.h>
#include <winsock2.h>
#include <winternl.h>
#include <ws2tcpip.h>
#include <wtsapi32.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>
#include <vector>

#include "platform/connection_owner.h"
#include "platform/os_error.h"
#include "platform/unique_handle.h"

namespace tavrel::platform {
namespace {

// The table can grow between the size query and the copy; a few tries settle it.
constexpr int TABLE_ATTEMPTS = 4;
constexpr DWORD TABLE_SLACK_ROWS = 16;

TcpEndpoint endpoint_of(DWORD network_address, DWORD network_port) {
    return TcpEndpoint{ntohl(network_address), ntohs(static_cast<u_short>(network_port & 0xFFFF))};
}

OwnerLookupError gone(std::string message) {
    return OwnerLookupError{OwnerUnknown::client_gone, std::move(message)};
}

OwnerLookupError cannot_ask(std::string message) {
    return OwnerLookupError{OwnerUnknown::cannot_ask, std::move(message)};
}

std::expected<TcpEndpoint, OwnerLookupError> socket_end(SOCKET socket, bool peer) {
    sockaddr_in address{};
    int length = sizeof address;
    const int result = peer ? getpeername(socket, reinterpret_cast<sockaddr*>(&address), &length)
                            : getsockname(socket, reinterpret_cast<sockaddr*>(&address), &length);
    if (result != 0) {
        // A client that reset the connection leaves ours without a peer.
        const int error = WSAGetLastError();
        if (error == WSAENOTCONN)
            return std::unexpected(gone(os_error_text(error)));
        return std::unexpected(cannot_ask(os_error_text(error)));
    }
    if (address.sin_family != AF_INET)
        return std::unexpected(cannot_ask("not an IPv4 connection"));
    return TcpEndpoint{ntohl(address.sin_addr.s_addr), ntohs(address.sin_port)};
}

TcpRowState row_state(DWORD state) {
    switch (state) {
        case MIB_TCP_STATE_TIME_WAIT:
            return TcpRowState::time_wait;
        case MIB_TCP_STATE_SYN_SENT:
        case MIB_TCP_STATE_SYN_RCVD:
        case MIB_TCP_STATE_ESTAB:
            return TcpRowState::open;
        default:
            return TcpRowState::closing;
    }
}

// The system's IPv4 TCP table of the given class (every socket, or the listening ones), with the
// process that owns each socket. The table may grow between the size query and the read: asked
// again a few times, with room for some more rows.
std::expected<std::vector<TcpOwnerRow>, std::string> tcp_table_rows(TCP_TABLE_CLASS table_class) {
    ULONG size = 0;
    std::vector<std::byte> buffer;
    for (int attempt = 0; attempt < TABLE_ATTEMPTS; ++attempt) {
        const DWORD result = GetExtendedTcpTable(buffer.empty() ? nullptr : buffer.data(), &size,
                                                 FALSE, AF_INET, table_class, 0);
        if (result == ERROR_INSUFFICIENT_BUFFER) {
            buffer.assign(size + TABLE_SLACK_ROWS * sizeof(MIB_TCPROW_OWNER_PID), std::byte{0});
            size = static_cast<ULONG>(buffer.size());
            continue;
        }
        if (result != NO_ERROR)
            return std::unexpected("GetExtendedTcpTable: " +
                                   os_error_text(static_cast<int>(result)));
        if (buffer.empty())
            return std::vector<TcpOwnerRow>{};
        const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buffer.data());
        std::vector<TcpOwnerRow> rows;
        rows.reserve(table->dwNumEntries);
        for (DWORD i = 0; i < table->dwNumEntries; ++i) {
            const MIB_TCPROW_OWNER_PID& row = table->table[i];
            rows.push_back(TcpOwnerRow{endpoint_of(row.dwLocalAddr, row.dwLocalPort),
                                       endpoint_of(row.dwRemoteAddr, row.dwRemotePort),
                                       row.dwOwningPid, row_state(row.dwState)});
        }
        return rows;
    }
    return std::unexpected(std::string("GetExtendedTcpTable: the table kept growing"));
}

std::expected<std::vector<TcpOwnerRow>, std::string> tcp_owner_rows() {
    return tcp_table_rows(TCP_TABLE_OWNER_PID_ALL);
}

using QuerySystemInformation = NTSTATUS(NTAPI*)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);
constexpr NTSTATUS INFO_LENGTH_MISMATCH = static_cast<NTSTATUS>(0xC0000004L);
constexpr ULONG PROCESS_LIST_SLACK = 64 * 1024;

QuerySystemInformation query_system_information() {
    static const auto function = [] {
        const HMODULE ntdll = GetModuleHandleW(L"ntdll.dll");
        const FARPROC found =
            ntdll == nullptr ? nullptr : GetProcAddress(ntdll, "NtQuerySystemInformation");
        return reinterpret_cast<QuerySystemInformation>(reinterpret_cast<void*>(found));
    }();
    return function;
}

// The system's list of sessions, given back with WTSFreeMemory however the caller leaves.
struct SessionListTraits {
    using value_type = WTS_SESSION_INFOW*;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type list) noexcept { WTSFreeMemory(list); }
};
using SessionList = UniqueHandle<SessionListTraits>;

// The list of sessions is asked at most once a second: a user who has just logged on needs longer
// than that to open a page.
constexpr auto SESSION_LIST_AGE = std::chrono::seconds(1);

// Whether other users' sessions exist; an unreadable list counts as yes (then every connection
// is looked up).
bool other_sessions_exist(SessionKey own) {
    static std::atomic<std::int64_t> checked_at{std::numeric_limits<std::int64_t>::min()};
    static std::atomic<bool> others{true};
    const auto now = std::chrono::steady_clock::now().time_since_epoch();
    const auto now_ticks = std::chrono::duration_cast<std::chrono::milliseconds>(now).count();
    const auto age = std::chrono::milliseconds(now_ticks - checked_at.load());
    if (checked_at.load() != std::numeric_limits<std::int64_t>::min() && age < SESSION_LIST_AGE)
        return others.load();
    SessionList list;
    DWORD count = 0;
    bool found = true;
    if (WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, list.replace(), &count)) {
        std::vector<SessionEntry> sessions;
        for (DWORD i = 0; list.valid() && i < count; ++i) {
            const WTS_SESSION_INFOW& session = list.get()[i];
            const WTS_CONNECTSTATE_CLASS state = session.State;
            sessions.push_back(SessionEntry{session.SessionId,
                                            state == WTSActive || state == WTSConnected ||
                                                state == WTSConnectQuery || state == WTSShadow ||
                                                state == WTSDisconnected});
        }
        found = other_user_sessions(sessions, own);
    }
    others.store(found);
    checked_at.store(now_ticks);
    return found;
}

}  // namespace

namespace {

// Walks the system's process list, handing every process's id and session to `visit` until it
// says to stop; says whether the list was read.
template <typename Visit>
std::expected<void, std::string> walk_process_list(Visit visit) {
    const QuerySystemInformation query = query_system_information();
    if (query == nullptr)
        return std::unexpected(std::string("NtQuerySystemInformation is not available"));
    std::vector<std::byte> buffer(256 * 1024);
    for (int attempt = 0; attempt < TABLE_ATTEMPTS; ++attempt) {
        ULONG needed = 0;
        const NTSTATUS status = query(SystemProcessInformation, buffer.data(),
                                      static_cast<ULONG>(buffer.size()), &needed);
        if (status == INFO_LENGTH_MISMATCH) {
            buffer.assign(std::max<std::size_t>(needed, buffer.size()) + PROCESS_LIST_SLACK,
                          std::byte{0});
            continue;
        }
        if (status < 0)
            return std::unexpected("NtQuerySystemInformation failed with status " +
                                   std::to_string(static_cast<unsigned long>(status)));
        for (std::size_t offset = 0;
             offset + sizeof(SYSTEM_PROCESS_INFORMATION) <= buffer.size();) {
            const auto* process =
                reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(buffer.data() + offset);
            const auto pid = static_cast<std::uint32_t>(
                reinterpret_cast<std::uintptr_t>(process->UniqueProcessId));
            if (!visit(pid, static_cast<SessionKey>(process->SessionId)))
                break;
            if (process->NextEntryOffset == 0)
                break;
            offset += process->NextEntryOffset;
        }
        return {};
    }
    return std::unexpected(std::string("NtQuerySystemInformation: the list kept growing"));
}

// The listening sockets of the system's TCP table on 127.0.0.1 within `range`, with their
// processes.
std::expected<std::vector<TcpOwnerRow>, std::string> loopback_listeners(PortRange range) {
    auto listeners = tcp_table_rows(TCP_TABLE_OWNER_PID_LISTENER);
    if (!listeners)
        return listeners;
    std::vector<TcpOwnerRow> rows;
    for (const TcpOwnerRow& row : *listeners) {
        // The idle and system pseudo-processes (0 and 4; Wine names 0 for every socket) are no
        // session's agent.
        if (row.local.address == INADDR_LOOPBACK && row.local.port >= range.first &&
            row.local.port <= range.last && row.pid != 0 && row.pid != 4)
            rows.push_back(TcpOwnerRow{row.local, TcpEndpoint{}, row.pid, TcpRowState::open});
    }
    return rows;
}

}  // namespace

OwnerLookupResult session_from_process_list(std::uint32_t pid) {
    std::optional<SessionKey> session;
    const auto walked = walk_process_list([&](std::uint32_t listed, SessionKey listed_session) {
        if (listed == pid)
            session = listed_session;
        return !session;
    });
    if (!walked)
        return std::unexpected(cannot_ask(walked.error()));
    if (session)
        return *session;
    // It ended after the TCP table named it, and took its sockets along.
    return std::unexpected(gone("process " + std::to_string(pid) + " is not running"));
}

std::expected<std::optional<std::uint16_t>, std::string> find_session_listener(SessionKey owner,
                                                                               PortRange range) {
    const auto listeners = loopback_listeners(range);
    if (!listeners)
        return std::unexpected(listeners.error());
    if (listeners->empty())
        return std::nullopt;
    // One read of the process list names the sessions of them all (another user's processes
    // cannot be opened to ask one by one); at most one row per port of the range.
    std::vector<ListenerRow> rows;
    const auto walked = walk_process_list([&](std::uint32_t pid, SessionKey session) {
        for (const auto& listener : *listeners) {
            if (listener.pid == pid)
                rows.push_back(ListenerRow{listener.local, session});
        }
        return rows.size() < listeners->size();
    });
    if (!walked)
        return std::unexpected(walked.error());
    return session_listener_port(rows, owner, range);
}

std::expected<bool, std::string> other_users_logged_on() {
    DWORD own = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &own))
        return std::unexpected("ProcessIdToSessionId: " +
                               os_error_text(static_cast<int>(GetLastError())));
    SessionList list;
    DWORD count = 0;
    if (!WTSEnumerateSessionsW(WTS_CURRENT_SERVER_HANDLE, 0, 1, list.replace(), &count))
        return std::unexpected("WTSEnumerateSessionsW: " +
                               os_error_text(static_cast<int>(GetLastError())));
    std::vector<SessionEntry> sessions;
    for (DWORD i = 0; list.valid() && i < count; ++i) {
        const WTS_SESSION_INFOW& session = list.get()[i];
        // Logged on, whether in front of the screen or not: a disconnected user's programs run.
        const WTS_CONNECTSTATE_CLASS state = session.State;
        sessions.push_back(SessionEntry{session.SessionId, state == WTSActive ||
                                                               state == WTSConnected ||
                                                               state == WTSDisconnected});
    }
    return other_user_sessions(sessions, own);
}

std::expected<OwnSession, std::string> own_session() {
    DWORD session = 0;
    if (!ProcessIdToSessionId(GetCurrentProcessId(), &session))
        return std::unexpected("ProcessIdToSessionId: " +
                               os_error_text(static_cast<int>(GetLastError())));
    return OwnSession{session, std::to_string(session), true};
}

OwnerLookupResult connection_owner(const Socket& accepted) {
    // With no other user logged on, the client is this session's (or a service's, served as
    // before): the TCP table, costly to read on a busy machine, is not needed.
    DWORD own = 0;
    if (ProcessIdToSessionId(GetCurrentProcessId(), &own) && !other_sessions_exist(own))
        return own;
    return connection_owner_from_tcp_table(accepted);
}

OwnerLookupResult connection_owner_from_tcp_table(const Socket& accepted) {
    const auto native = static_cast<SOCKET>(accepted.native());
    const auto agent = socket_end(native, false);
    const auto client = socket_end(native, true);
    if (!agent)
        return std::unexpected(agent.error());
    if (!client)
        return std::unexpected(client.error());
    const auto rows = tcp_owner_rows();
    if (!rows)
        return std::unexpected(cannot_ask(rows.error()));
    const ClientEnd end = client_process(*rows, *client, *agent);
    if (end.kind == ClientEnd::Kind::gone)
        return std::unexpected(gone("the client's end is closed or no longer in the TCP table"));
    if (end.kind == ClientEnd::Kind::unknown)
        return std::unexpected(cannot_ask("no single process owns the client's end"));
    DWORD session = 0;
    if (ProcessIdToSessionId(end.pid, &session))
        return session;
    // Another user's process cannot be opened (access denied) and an ended one no longer exists:
    // the process list answers both without opening anything.
    return session_from_process_list(end.pid);
}

}  // namespace tavrel::platform
