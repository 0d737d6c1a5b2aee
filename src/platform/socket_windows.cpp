#include "platform/socket.h"

#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <algorithm>
#include <climits>
#include <utility>

#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

SOCKET as_native(const Socket& socket) {
    return static_cast<SOCKET>(socket.native());
}

// Child processes (the task-scheduler tool) must not inherit the port or a client connection.
void keep_from_children(SOCKET socket) {
    SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

std::expected<Socket, int> new_tcp_socket() {
    start_sockets();
    SOCKET native = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0,
                               WSA_FLAG_OVERLAPPED | WSA_FLAG_NO_HANDLE_INHERIT);
    if (native == INVALID_SOCKET &&
        (WSAGetLastError() == WSAEINVAL || WSAGetLastError() == WSAEPROTOTYPE)) {
        // Windows 7 before SP1 does not know WSA_FLAG_NO_HANDLE_INHERIT.
        native = WSASocketW(AF_INET, SOCK_STREAM, IPPROTO_TCP, nullptr, 0, WSA_FLAG_OVERLAPPED);
        if (native != INVALID_SOCKET) {
            keep_from_children(native);
        }
    }
    if (native == INVALID_SOCKET) {
        return std::unexpected(WSAGetLastError());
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

}  // namespace

void Socket::close() {
    if (valid()) {
        closesocket(static_cast<SOCKET>(std::exchange(native_, INVALID)));
    }
}

void start_sockets() {
    // A failed start shows up later as WSANOTINITIALISED from the first socket call.
    static const bool started = [] {
        WSADATA data;
        return WSAStartup(MAKEWORD(2, 2), &data) == 0;
    }();
    (void)started;
}

std::expected<Socket, ListenFailure> listen_on_loopback(std::uint16_t port, int backlog) {
    auto failure = [](int code) {
        return std::unexpected(ListenFailure{code == WSAEADDRINUSE, os_error_text(code)});
    };
    auto socket = new_tcp_socket();
    if (!socket) {
        return failure(socket.error());
    }
    // Neither SO_REUSEADDR (it would let a second agent take over the port) nor
    // SO_EXCLUSIVEADDRUSE: with the latter, a restarted agent cannot bind while connections the
    // previous one accepted are still closing, which would defeat the launcher's quick restart.
    const sockaddr_in address = loopback_address(port);
    if (bind(as_native(*socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
            SOCKET_ERROR ||
        listen(as_native(*socket), backlog) == SOCKET_ERROR) {
        return failure(WSAGetLastError());  // read before the socket is closed
    }
    return std::move(*socket);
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
        return std::unexpected(os_error_text(socket.error()));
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

}  // namespace tavrel::platform
