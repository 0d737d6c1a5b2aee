#include "platform/timed_connect.h"

#include <windows.h>
#include <winsock2.h>

#include "platform/os_error.h"

namespace tavrel::platform {

std::expected<Socket, std::string> connect_to_loopback_within(std::uint16_t port,
                                                              std::chrono::milliseconds limit) {
    start_sockets();
    Socket socket(static_cast<Socket::Native>(::socket(AF_INET, SOCK_STREAM, IPPROTO_TCP)));
    if (!socket.valid()) {
        return std::unexpected(os_error_text(WSAGetLastError()));
    }
    const auto native = static_cast<SOCKET>(socket.native());
    // Started programs (the task-scheduler tool, the agent) must not inherit the connection.
    SetHandleInformation(reinterpret_cast<HANDLE>(native), HANDLE_FLAG_INHERIT, 0);
    u_long non_blocking = 1;
    if (ioctlsocket(native, FIONBIO, &non_blocking) == SOCKET_ERROR) {
        return std::unexpected(os_error_text(WSAGetLastError()));
    }
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (connect(native, reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
        SOCKET_ERROR) {
        const int code = WSAGetLastError();
        if (code != WSAEWOULDBLOCK) {
            return std::unexpected(os_error_text(code));
        }
        fd_set writable;
        fd_set failed;
        FD_ZERO(&writable);
        FD_ZERO(&failed);
        FD_SET(native, &writable);
        FD_SET(native, &failed);
        const long ms = static_cast<long>(limit.count());
        timeval wait{ms / 1000, (ms % 1000) * 1000};
        const int ready = select(0, nullptr, &writable, &failed, &wait);
        if (ready == 0) {
            return std::unexpected(os_error_text(WSAETIMEDOUT));
        }
        if (ready == SOCKET_ERROR) {
            return std::unexpected(os_error_text(WSAGetLastError()));
        }
        if (FD_ISSET(native, &failed)) {
            int error = 0;
            int length = sizeof error;
            getsockopt(native, SOL_SOCKET, SO_ERROR, reinterpret_cast<char*>(&error), &length);
            return std::unexpected(os_error_text(error != 0 ? error : WSAECONNREFUSED));
        }
    }
    u_long blocking = 0;
    ioctlsocket(native, FIONBIO, &blocking);
    return socket;
}

}  // namespace tavrel::platform
