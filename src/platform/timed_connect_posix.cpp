#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>

#include "platform/os_error.h"
#include "platform/timed_connect.h"

namespace tavrel::platform {

std::expected<Socket, std::string> connect_to_loopback_within(std::uint16_t port,
                                                              std::chrono::milliseconds limit) {
    Socket socket(static_cast<Socket::Native>(
        ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)));
    if (!socket.valid()) {
        return std::unexpected(os_error_text(errno));
    }
    const int fd = static_cast<int>(socket.native());
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) {
            return std::unexpected(os_error_text(errno));
        }
        pollfd wait{fd, POLLOUT, 0};
        const int ready = ::poll(&wait, 1, static_cast<int>(limit.count()));
        if (ready <= 0) {
            return std::unexpected(os_error_text(ready == 0 ? ETIMEDOUT : errno));
        }
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
            error = errno;
        }
        if (error != 0) {
            return std::unexpected(os_error_text(error));
        }
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    return socket;
}

}  // namespace tavrel::platform
