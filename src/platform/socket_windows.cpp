#include "platform/socket.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <memory>
#include <utility>

#include "platform/first_address.h"
#include "platform/os_error.h"
#include "platform/tcp_acknowledgement.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {
namespace {

SOCKET as_native(const Socket& socket) {
    return static_cast<SOCKET>(socket.native());
}

// Child processes (the task-scheduler tool) must not inherit the port or a client connection.
void keep_from_children(SOCKET socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

[[nodiscard]] std::expected<Socket, OsError> new_tcp_socket(int family = AF_INET) {
    start_sockets();
    SOCKET native = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (native == INVALID_SOCKET &&
        (WSAGetLastError() == WSAEINVAL || WSAGetLastError() == WSAEPROTOTYPE)) {
        // Windows 7 before SP1 does not know WSA_FLAG_NO_HANDLE_INHERIT.
        native = WSASocketW(family, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (native != INVALID_SOCKET) {
            keep_from_children(native);
        }
    }
    if (native == INVALID_SOCKET) {
        return std::unexpected(last_socket_error("WSASocketW"));
    }
    return Socket(static_cast<Socket::Native>(native));
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

DWORD timeout_value(std::chrono::milliseconds timeout) {
    // 0 means "no time-out" to Winsock, as it does for the POSIX socket options.
    const auto count = std::clamp<std::chrono::milliseconds::rep>(timeout.count(), 0, MAXDWORD);
    return static_cast<DWORD>(count);
}

struct AddressListFree {
    void operator()(ADDRINFOW* list) const { FreeAddrInfoW(list); }
};
using AddressList = std::unique_ptr<ADDRINFOW, AddressListFree>;

[[nodiscard]] bool set_blocking(SOCKET socket, bool blocking) {
    u_long non_blocking = blocking ? 0 : 1;
    return ioctlsocket(socket, FIONBIO, &non_blocking) == 0;
}

}  // namespace

void SocketTraits::close(value_type socket) noexcept {
    closesocket(static_cast<SOCKET>(socket));
}

void start_sockets() {
    // A failed start shows up later as WSANOTINITIALISED from the first socket call.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

std::expected<Socket, OsError> listen_on_loopback(std::uint16_t port, int backlog) {
    auto socket = new_tcp_socket();
    if (!socket) {
        return std::unexpected(socket.error());
    }
    // Neither SO_REUSEADDR (it would let a second agent take over the port) nor
    // SO_EXCLUSIVEADDRUSE: with the latter, a restarted agent cannot bind while connections the
    // previous one accepted are still closing, which would defeat the launcher's quick restart.
    const sockaddr_in address = loopback_address(port);
    // Each error is read before the socket is closed, which could overwrite it.
    if (bind(as_native(*socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        SOCKET_ERROR) {
        return std::unexpected(last_socket_error("bind"));
    }
    if (listen(as_native(*socket), backlog) == SOCKET_ERROR) {
        return std::unexpected(last_socket_error("listen"));
    }
    return std::move(*socket);
}

bool address_in_use(const OsError& error) {
    return error.code == WSAEADDRINUSE;
}

std::uint16_t local_port(const Socket& socket) {
    sockaddr_in address{};
    int length = sizeof address;
    if (getsockname(as_native(socket), reinterpret_cast<sockaddr*>(&address), &length) ==
        SOCKET_ERROR) {
        return 0;
    }
    return ntohs(address.sin_port);
}

std::expected<Socket, std::string> accept_connection(const Socket& listener) {
    for (;;) {
        const SOCKET native = accept(as_native(listener), nullptr, nullptr);
        if (native != INVALID_SOCKET) {
            keep_from_children(native);
            return Socket(static_cast<Socket::Native>(native));
        }
        const int code = WSAGetLastError();
        if (code != WSAEINTR) {
            return std::unexpected(os_error_text(code));
        }
    }
}

std::expected<Socket, std::string> connect_to_loopback(std::uint16_t port) {
    auto socket = new_tcp_socket();
    if (!socket) {
        return std::unexpected(socket.error().text());
    }
    const sockaddr_in address = loopback_address(port);
    if (connect(as_native(*socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        SOCKET_ERROR) {
        return std::unexpected(os_error_text(WSAGetLastError()));
    }
    return std::move(*socket);
}

void shutdown_sending(const Socket& socket) {
    shutdown(as_native(socket), SD_SEND);
}

bool set_io_timeouts(const Socket& socket, std::chrono::milliseconds receive,
                     std::chrono::milliseconds send) {
    const DWORD receive_ms = timeout_value(receive);
    const DWORD send_ms = timeout_value(send);
    return setsockopt(as_native(socket), SOL_SOCKET, SO_RCVTIMEO,
                      reinterpret_cast<const char*>(&receive_ms), sizeof receive_ms) == 0 &&
           setsockopt(as_native(socket), SOL_SOCKET, SO_SNDTIMEO,
                      reinterpret_cast<const char*>(&send_ms), sizeof send_ms) == 0;
}

std::expected<std::size_t, std::string> receive_some(const Socket& socket, std::span<char> buffer) {
    const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    for (;;) {
        const int received = recv(as_native(socket), buffer.data(), length, 0);
        if (received != SOCKET_ERROR) {
            return static_cast<std::size_t>(received);
        }
        const int code = WSAGetLastError();
        if (code == WSAESHUTDOWN) {
            return 0;  // our receiving side was shut down: nothing more will arrive
        }
        if (code != WSAEINTR) {
            return std::unexpected(os_error_text(code));
        }
    }
}

std::expected<void, std::string> send_all(const Socket& socket, std::span<const char> data) {
    while (!data.empty()) {
        const int length = static_cast<int>(std::min<std::size_t>(data.size(), INT_MAX));
        const int sent = send(as_native(socket), data.data(), length, 0);
        if (sent == SOCKET_ERROR) {
            const int code = WSAGetLastError();
            if (code == WSAEINTR) {
                continue;
            }
            return std::unexpected(os_error_text(code));
        }
        if (sent == 0) {
            return std::unexpected("failed to write whole buffer");
        }
        data = data.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

namespace {

// Winsock has no per-call "do not wait" flag: the socket itself is made non-blocking.
void stop_blocking(const Socket& socket) noexcept {
    u_long non_blocking = 1;
    ioctlsocket(as_native(socket), FIONBIO, &non_blocking);
}

}  // namespace

std::size_t send_without_waiting(const Socket& socket, std::span<const char> data) noexcept {
    stop_blocking(socket);
    std::size_t sent = 0;
    while (sent < data.size()) {
        const int length = static_cast<int>(std::min<std::size_t>(data.size() - sent, INT_MAX));
        const int now = send(as_native(socket), data.data() + sent, length, 0);
        if (now > 0)
            sent += static_cast<std::size_t>(now);
        else if (now == 0 || WSAGetLastError() != WSAEINTR)
            break;
    }
    return sent;
}

std::size_t receive_without_waiting(const Socket& socket, std::span<char> buffer) noexcept {
    stop_blocking(socket);
    const int length = static_cast<int>(std::min<std::size_t>(buffer.size(), INT_MAX));
    for (;;) {
        const int got = recv(as_native(socket), buffer.data(), length, 0);
        if (got != SOCKET_ERROR)
            return static_cast<std::size_t>(got);
        if (WSAGetLastError() != WSAEINTR)
            return 0;
    }
}

std::expected<std::optional<SocketAddress>, std::string> resolve_first_address(
    std::string_view host, std::uint16_t port) {
    start_sockets();
    if (host.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("host name contains a NUL character"));
    }
    ADDRINFOW hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    // The wide call, so that a host name outside the ANSI code page reaches the resolver intact.
    const std::wstring name = utf8_to_wide(host);
    const std::wstring service = std::to_wstring(port);
    if (name.size() >= 2 && name.front() == L'[' && name.back() == L']') {
        // "[::1]" is an IPv6 socket address as written; anything else in brackets goes to the
        // resolver as it stands, which refuses it.
        ADDRINFOW numeric = hints;
        numeric.ai_family = AF_INET6;
        numeric.ai_flags = AI_NUMERICHOST;
        ADDRINFOW* found = nullptr;
        const std::wstring inner = name.substr(1, name.size() - 2);
        if (GetAddrInfoW(inner.c_str(), service.c_str(), &numeric, &found) == 0) {
            return first_address(AddressList(found).get());
        }
    }
    ADDRINFOW* found = nullptr;
    const int code = GetAddrInfoW(name.c_str(), service.c_str(), &hints, &found);
    if (code != 0) {
        return std::unexpected(os_error_text(code));
    }
    return first_address(AddressList(found).get());
}

std::expected<Socket, std::string> connect_within(const SocketAddress& address,
                                                  std::chrono::milliseconds limit) {
    const auto* target = reinterpret_cast<const sockaddr*>(address.storage.data());
    auto socket = new_tcp_socket(target->sa_family);
    if (!socket) {
        return std::unexpected(socket.error().text());
    }
    const SOCKET native = as_native(*socket);
    if (!set_blocking(native, false)) {
        return std::unexpected(os_error_text(WSAGetLastError()));
    }
    if (connect(native, target, static_cast<int>(address.length)) == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            return std::unexpected(os_error_text(code));
        }
        // select rather than WSAPoll: before Windows 10 2004, WSAPoll never reports a refused
        // connect and would wait out the whole limit.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::microseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::unexpected(std::string(CONNECT_TIMED_OUT));
            }
            fd_set writable;
            fd_set failed;
            FD_ZERO(&writable);
            FD_ZERO(&failed);
            FD_SET(native, &writable);
            FD_SET(native, &failed);
            timeval wait{};
            wait.tv_sec = static_cast<long>(left.count() / 1000000);
            wait.tv_usec = static_cast<long>(left.count() % 1000000);
            const int ready = select(0, nullptr, &writable, &failed, &wait);
            if (ready == SOCKET_ERROR) {
                const int select_code = WSAGetLastError();
                if (select_code == WSAEINTR) {
                    continue;
                }
                return std::unexpected(os_error_text(select_code));
            }
            if (ready == 0) {
                continue;  // the deadline check above ends the wait
            }
            if (FD_ISSET(native, &failed)) {
                int error = 0;
                int length = sizeof error;
                if (getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                               &length) == SOCKET_ERROR) {
                    return std::unexpected(os_error_text(WSAGetLastError()));
                }
                return std::unexpected(os_error_text(error));
            }
            break;
        }
    }
    if (!set_blocking(native, true)) {
        return std::unexpected(os_error_text(WSAGetLastError()));
    }
    return std::move(*socket);
}

std::expected<void, std::string> set_send_timeout(const Socket& socket,
                                                  std::chrono::milliseconds limit) {
    const DWORD send_ms = timeout_value(limit);
    if (setsockopt(as_native(socket), SOL_SOCKET, SO_SNDTIMEO,
                   reinterpret_cast<const char*>(&send_ms), sizeof send_ms) != 0) {
        return std::unexpected(os_error_text(WSAGetLastError()));
    }
    return {};
}

namespace {

// SIO_TCP_INFO, which this toolchain's headers do not define: IOC_INOUT | IOC_VENDOR | 39
// (Windows 10 1703 and later). "SIO_TCP_INFO Control Code":
// https://learn.microsoft.com/en-us/windows/win32/winsock/sio-tcp-info
constexpr DWORD TCP_INFO_CONTROL = IOC_INOUT | IOC_VENDOR | 39;

// TCP_INFO_v0 as documented ("TCP_INFO_v0 structure (mstcpip.h)"); the header declares it only
// for builds that target Windows 10 1703 and later, which this one does not.
struct TcpInfoVersion0 {
    int State;  // TCPSTATE
    ULONG Mss;
    ULONG64 ConnectionTimeMs;
    BOOLEAN TimestampsEnabled;
    ULONG RttUs;
    ULONG MinRttUs;
    ULONG BytesInFlight;
    ULONG Cwnd;
    ULONG SndWnd;
    ULONG RcvWnd;
    ULONG RcvBuf;
    ULONG64 BytesOut;
    ULONG64 BytesIn;
    ULONG BytesReordered;
    ULONG BytesRetrans;
    ULONG FastRetrans;
    ULONG DupAcksIn;
    ULONG TimeoutEpisodes;
    UCHAR SynRetrans;
};

}  // namespace

std::expected<std::size_t, std::string> unacknowledged_bytes(const Socket& socket,
                                                             std::size_t sent_before,
                                                             std::size_t handed_over) {
    // "TCP_INFO_v0 structure": BytesOut is the total of bytes sent, BytesInFlight those sent and
    // not yet acknowledged (https://learn.microsoft.com/en-us/windows/win32/api/mstcpip/
    // ns-mstcpip-tcp_info_v0), both over the whole connection: what went out ahead of the job
    // (a checked job's status requests) is taken off, or its acknowledgement would count as the
    // job's last bytes. What was handed over and not yet sent sits in the send buffer, so the
    // peer holds BytesOut - BytesInFlight of ours. Systems without the control code (before
    // 1703, Wine) answer with an error, as does a broken connection.
    DWORD version = 0;
    TcpInfoVersion0 info{};
    DWORD returned = 0;
    if (WSAIoctl(as_native(socket), TCP_INFO_CONTROL, &version, sizeof version, &info, sizeof info,
                 &returned, nullptr, nullptr) == SOCKET_ERROR) {
        return std::unexpected(os_error_text(WSAGetLastError()));
    }
    if (returned < sizeof info) {
        return std::unexpected("SIO_TCP_INFO gave " + std::to_string(returned) + " of " +
                               std::to_string(sizeof info) + " bytes");
    }
    return unacknowledged_job_bytes(info.BytesOut, info.BytesInFlight, sent_before, handed_over);
}

std::optional<std::string> connection_error(const Socket& socket) {
    int error = 0;
    int length = sizeof error;
    if (getsockopt(as_native(socket), SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error),
                   &length) == SOCKET_ERROR) {
        return os_error_text(WSAGetLastError());
    }
    if (error != 0) {
        return os_error_text(error);
    }
    // Winsock keeps a reset to itself until a call on the socket fails. A reset makes the socket
    // readable; a peek then fails with it (Windows), and so does a send of no bytes (Wine, whose
    // receive reads a reset as the peer's orderly end). Neither takes or sends a byte, and after
    // an orderly end from the peer both succeed.
    const SOCKET native = as_native(socket);
    fd_set readable;
    FD_ZERO(&readable);
    FD_SET(native, &readable);
    timeval no_wait{};
    if (select(0, &readable, nullptr, nullptr, &no_wait) <= 0) {
        return std::nullopt;
    }
    char byte = 0;
    if (recv(native, &byte, 1, MSG_PEEK) == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEINTR) {
            return os_error_text(code);
        }
    }
    if (send(native, &byte, 0, 0) == SOCKET_ERROR) {
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK && code != WSAEINTR) {
            return os_error_text(code);
        }
    }
    return std::nullopt;
}

void reset_on_close(const Socket& socket) {
    linger abort_on_close{};
    abort_on_close.l_onoff = 1;
    abort_on_close.l_linger = 0;
    setsockopt(as_native(socket), SOL_SOCKET, SO_LINGER,
               reinterpret_cast<const char*>(&abort_on_close), sizeof abort_on_close);
}

std::expected<bool, std::string> wait_readable(const Socket& socket,
                                               std::chrono::milliseconds limit) {
    const SOCKET native = as_native(socket);
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::max<std::chrono::microseconds::rep>(
            std::chrono::ceil<std::chrono::microseconds>(deadline -
                                                         std::chrono::steady_clock::now())
                .count(),
            0);
        fd_set readable;
        FD_ZERO(&readable);
        FD_SET(native, &readable);
        timeval wait{};
        wait.tv_sec = static_cast<long>(left / 1000000);
        wait.tv_usec = static_cast<long>(left % 1000000);
        const int ready = select(0, &readable, nullptr, nullptr, &wait);
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        const int code = WSAGetLastError();
        if (code != WSAEINTR) {
            return std::unexpected(os_error_text(code));
        }
    }
}

std::optional<SocketAddress> numeric_address(std::string_view host, std::uint16_t port) {
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed)
        host = host.substr(1, host.size() - 2);
    // Long enough for any IPv6 text form; anything longer is no numeric address.
    std::array<char, INET6_ADDRSTRLEN + 1> text{};
    if (host.empty() || host.size() >= text.size() || host.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::copy(host.begin(), host.end(), text.begin());
    start_sockets();
    SocketAddress address;
    if (!bracketed) {
        sockaddr_in v4{};
        if (inet_pton(AF_INET, text.data(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            std::memcpy(address.storage.data(), &v4, sizeof v4);
            address.length = sizeof v4;
            return address;
        }
    }
    sockaddr_in6 v6{};
    if (inet_pton(AF_INET6, text.data(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(address.storage.data(), &v6, sizeof v6);
        address.length = sizeof v6;
        return address;
    }
    return std::nullopt;
}

}  // namespace tavrel::platform
