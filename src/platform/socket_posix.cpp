#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstring>
#include <memory>

#include "platform/first_address.h"
#include "platform/os_error.h"
#include "platform/socket.h"

namespace tavrel::platform {
namespace {

int fd(const Socket& socket) {
    return static_cast<int>(socket.native());
}

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

timeval to_timeval(std::chrono::milliseconds duration) {
    timeval tv{};
    tv.tv_sec = static_cast<time_t>(duration.count() / 1000);
    tv.tv_usec = static_cast<suseconds_t>((duration.count() % 1000) * 1000);
    return tv;
}

struct AddressListFree {
    void operator()(addrinfo* list) const { freeaddrinfo(list); }
};
using AddressList = std::unique_ptr<addrinfo, AddressListFree>;

// getaddrinfo's own codes are not errno values; EAI_SYSTEM hands the cause over in errno.
std::string resolver_error_text(int code) {
    if (code == EAI_SYSTEM) {
        return last_os_error("getaddrinfo").text();
    }
    return std::string(gai_strerror(code)) + " (resolver error " + std::to_string(code) + ")";
}

bool set_blocking(int socket, bool blocking) {
    const int flags = ::fcntl(socket, F_GETFL);
    if (flags < 0) {
        return false;
    }
    const int wanted = blocking ? (flags & ~O_NONBLOCK) : (flags | O_NONBLOCK);
    return ::fcntl(socket, F_SETFL, wanted) == 0;
}

}  // namespace

void SocketTraits::close(value_type socket) noexcept {
    ::close(static_cast<int>(socket));
}

void start_sockets() {}

std::expected<Socket, OsError> listen_on_loopback(std::uint16_t port, int backlog) {
    Socket socket(static_cast<Socket::Native>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (!socket.valid()) {
        return std::unexpected(last_socket_error("socket"));
    }
    // Lets a restarted agent bind while old connections sit in TIME_WAIT; on POSIX this does
    // not allow two live listeners on one port. Without it such a restart fails to bind and says
    // so, which is no reason to refuse a port that is free now.
    const int on = 1;
    (void)::setsockopt(fd(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const sockaddr_in address = loopback_address(port);
    if (::bind(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(last_socket_error("bind"));
    }
    if (::listen(fd(socket), backlog) != 0) {
        return std::unexpected(last_socket_error("listen"));
    }
    return socket;
}

bool address_in_use(const OsError& error) {
    return error.code == EADDRINUSE;
}

std::uint16_t local_port(const Socket& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(fd(socket), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

std::expected<Socket, std::string> accept_connection(const Socket& listener) {
    while (true) {
        const int connection = ::accept4(fd(listener), nullptr, nullptr, SOCK_CLOEXEC);
        if (connection >= 0) {
            return Socket(static_cast<Socket::Native>(connection));
        }
        if (errno != EINTR) {
            return std::unexpected(last_socket_error("accept4").text());
        }
    }
}

std::expected<Socket, std::string> connect_to_loopback(std::uint16_t port) {
    Socket socket(static_cast<Socket::Native>(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (!socket.valid()) {
        return std::unexpected(last_socket_error("socket").text());
    }
    const sockaddr_in address = loopback_address(port);
    if (::connect(fd(socket), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        return std::unexpected(last_socket_error("connect").text());
    }
    return socket;
}

void shutdown_sending(const Socket& socket) {
    ::shutdown(fd(socket), SHUT_WR);
}

bool set_io_timeouts(const Socket& socket, std::chrono::milliseconds receive,
                     std::chrono::milliseconds send) {
    const timeval rcv = to_timeval(receive);
    const timeval snd = to_timeval(send);
    const bool receive_ok =
        ::setsockopt(fd(socket), SOL_SOCKET, SO_RCVTIMEO, &rcv, sizeof rcv) == 0;
    const bool send_ok = ::setsockopt(fd(socket), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) == 0;
    return receive_ok && send_ok;
}

std::expected<std::size_t, std::string> receive_some(const Socket& socket, std::span<char> buffer) {
    while (true) {
        const ssize_t received = ::recv(fd(socket), buffer.data(), buffer.size(), 0);
        if (received >= 0) {
            return static_cast<std::size_t>(received);
        }
        if (errno != EINTR) {
            return std::unexpected(last_socket_error("recv").text());
        }
    }
}

std::expected<void, std::string> send_all(const Socket& socket, std::span<const char> data) {
    while (!data.empty()) {
        const std::size_t chunk = std::min<std::size_t>(data.size(), INT_MAX);
        const ssize_t sent = ::send(fd(socket), data.data(), chunk, MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR)
                continue;
            return std::unexpected(last_socket_error("send").text());
        }
        if (sent == 0) {
            return std::unexpected(std::string("failed to write whole buffer"));
        }
        data = data.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

std::size_t send_without_waiting(const Socket& socket, std::span<const char> data) noexcept {
    std::size_t sent = 0;
    while (sent < data.size()) {
        const ssize_t now =
            ::send(fd(socket), data.data() + sent, data.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (now > 0)
            sent += static_cast<std::size_t>(now);
        else if (now == 0 || errno != EINTR)
            break;
    }
    return sent;
}

std::size_t receive_without_waiting(const Socket& socket, std::span<char> buffer) noexcept {
    for (;;) {
        const ssize_t got = ::recv(fd(socket), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0)
            return static_cast<std::size_t>(got);
        if (errno != EINTR)
            return 0;
    }
}

std::expected<std::optional<SocketAddress>, std::string> resolve_first_address(
    std::string_view host, std::uint16_t port) {
    if (host.find('\0') != std::string_view::npos) {
        return std::unexpected(std::string("host name contains a NUL character"));
    }
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    const std::string name(host);
    const std::string service = std::to_string(port);
    if (name.size() >= 2 && name.front() == '[' && name.back() == ']') {
        // "[::1]" is an IPv6 socket address as written; anything else in brackets goes to the
        // resolver as it stands, which refuses it.
        addrinfo numeric = hints;
        numeric.ai_family = AF_INET6;
        numeric.ai_flags = AI_NUMERICHOST;
        addrinfo* found = nullptr;
        const std::string inner = name.substr(1, name.size() - 2);
        if (::getaddrinfo(inner.c_str(), service.c_str(), &numeric, &found) == 0) {
            return first_address(AddressList(found).get());
        }
    }
    addrinfo* found = nullptr;
    const int code = ::getaddrinfo(name.c_str(), service.c_str(), &hints, &found);
    if (code != 0) {
        return std::unexpected(resolver_error_text(code));
    }
    return first_address(AddressList(found).get());
}

std::expected<Socket, std::string> connect_within(const SocketAddress& address,
                                                  std::chrono::milliseconds limit) {
    const auto* target = reinterpret_cast<const sockaddr*>(address.storage.data());
    Socket socket(
        static_cast<Socket::Native>(::socket(target->sa_family, SOCK_STREAM | SOCK_CLOEXEC, 0)));
    if (!socket.valid()) {
        return std::unexpected(last_socket_error("socket").text());
    }
    if (!set_blocking(fd(socket), false)) {
        return std::unexpected(last_socket_error("fcntl").text());
    }
    if (::connect(fd(socket), target, static_cast<socklen_t>(address.length)) != 0) {
        if (errno != EINPROGRESS) {
            return std::unexpected(last_socket_error("connect").text());
        }
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                deadline - std::chrono::steady_clock::now());
            if (left.count() <= 0) {
                return std::unexpected(std::string(CONNECT_TIMED_OUT));
            }
            pollfd entry{fd(socket), POLLOUT, 0};
            const int ready = ::poll(&entry, 1, static_cast<int>(left.count()));
            if (ready < 0) {
                if (errno == EINTR) {
                    continue;
                }
                return std::unexpected(last_socket_error("poll").text());
            }
            if (ready == 0) {
                continue;  // the deadline check above ends the wait
            }
            int error = 0;
            socklen_t length = sizeof error;
            if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
                return std::unexpected(last_socket_error("getsockopt").text());
            }
            if (error != 0) {
                return std::unexpected(os_error_text(error));
            }
            break;
        }
    }
    if (!set_blocking(fd(socket), true)) {
        return std::unexpected(last_socket_error("fcntl").text());
    }
    return socket;
}

std::expected<void, std::string> set_send_timeout(const Socket& socket,
                                                  std::chrono::milliseconds limit) {
    const timeval snd = to_timeval(limit);
    if (::setsockopt(fd(socket), SOL_SOCKET, SO_SNDTIMEO, &snd, sizeof snd) != 0) {
        return std::unexpected(last_socket_error("setsockopt").text());
    }
    return {};
}

std::expected<std::size_t, std::string> unacknowledged_bytes(const Socket& socket, std::size_t,
                                                             std::size_t handed_over) {
    // SIOCOUTQ counts from the last byte written back to the peer's last acknowledgement, so it
    // reaches 0 only once the peer's stack holds every byte (loopback copies a whole job into the
    // send buffer at once; the count stays up until the receiver's window lets it through). Bytes
    // sent ahead of the job count only while they are not acknowledged: the job then waits longer,
    // never less.
    int queued = 0;
    if (::ioctl(fd(socket), SIOCOUTQ, &queued) != 0) {
        return std::unexpected(last_socket_error("ioctl SIOCOUTQ").text());
    }
    if (queued < 0) {
        return std::unexpected(std::string("ioctl SIOCOUTQ gave a negative count"));
    }
    return std::min(static_cast<std::size_t>(queued), handed_over);
}

std::optional<std::string> connection_error(const Socket& socket) {
    int error = 0;
    socklen_t length = sizeof error;
    if (::getsockopt(fd(socket), SOL_SOCKET, SO_ERROR, &error, &length) != 0) {
        return last_socket_error("getsockopt").text();
    }
    if (error != 0) {
        return os_error_text(error);
    }
    // A reset whose error an earlier call has already taken leaves the connection closed.
    tcp_info info{};
    length = sizeof info;
    if (::getsockopt(fd(socket), IPPROTO_TCP, TCP_INFO, &info, &length) == 0 &&
        info.tcpi_state == TCP_CLOSE) {
        return std::string("the connection was closed by the printer");
    }
    return std::nullopt;
}

void reset_on_close(const Socket& socket) {
    const linger abort_on_close{1, 0};
    ::setsockopt(fd(socket), SOL_SOCKET, SO_LINGER, &abort_on_close, sizeof abort_on_close);
}

std::expected<bool, std::string> wait_readable(const Socket& socket,
                                               std::chrono::milliseconds limit) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        pollfd entry{fd(socket), POLLIN, 0};
        const int ready =
            ::poll(&entry, 1, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
        if (ready > 0) {
            return true;
        }
        if (ready == 0) {
            return false;
        }
        if (errno != EINTR) {
            return std::unexpected(last_socket_error("poll").text());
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
    SocketAddress address;
    if (!bracketed) {
        sockaddr_in v4{};
        if (::inet_pton(AF_INET, text.data(), &v4.sin_addr) == 1) {
            v4.sin_family = AF_INET;
            v4.sin_port = htons(port);
            std::memcpy(address.storage.data(), &v4, sizeof v4);
            address.length = sizeof v4;
            return address;
        }
    }
    sockaddr_in6 v6{};
    if (::inet_pton(AF_INET6, text.data(), &v6.sin6_addr) == 1) {
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        std::memcpy(address.storage.data(), &v6, sizeof v6);
        address.length = sizeof v6;
        return address;
    }
    return std::nullopt;
}

}  // namespace tavrel::platform
