// Who opened a loopback connection, asked of the kernel through a sock_diag netlink query for that
// one connection (by its four addresses and ports), instead of reading the whole of
// /proc/net/tcp: the cost stays the same however many connections the machine has open.

#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <unistd.h>
#include <utmpx.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <vector>

#include "platform/connection_owner.h"
#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

struct DiagRequest {
    nlmsghdr header;
    inet_diag_req_v2 request;
};

OwnerLookupError gone(std::string message) {
    return OwnerLookupError{OwnerUnknown::client_gone, std::move(message)};
}

OwnerLookupError cannot_ask(std::string message) {
    return OwnerLookupError{OwnerUnknown::cannot_ask, std::move(message)};
}

std::expected<std::pair<sockaddr_in, sockaddr_in>, OwnerLookupError> endpoints(
    const Socket& socket) {
    const int fd = static_cast<int>(socket.native());
    sockaddr_in local{};
    sockaddr_in peer{};
    socklen_t local_length = sizeof local;
    socklen_t peer_length = sizeof peer;
    if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &local_length) != 0 ||
        ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &peer_length) != 0) {
        // A client that reset the connection (an abortive close) leaves ours without a peer.
        const int error = errno;
        if (error == ENOTCONN)
            return std::unexpected(gone(os_error_text(error)));
        return std::unexpected(cannot_ask(os_error_text(error)));
    }
    if (local.sin_family != AF_INET || peer.sin_family != AF_INET)
        return std::unexpected(cannot_ask("not an IPv4 connection"));
    return std::pair{local, peer};
}

// A few netlink sockets for the process, each used by one connection thread at a time: opening
// and closing one per connection cost about a third of the check, and one shared socket would make
// concurrent connections wait for each other. They live as long as the process (detached
// connection threads may still use them while the process ends); the system closes them.
struct DiagChannel {
    std::mutex mutex;
    Socket socket;
    std::uint32_t sequence = 0;
};
constexpr std::size_t DIAG_CHANNELS = 4;

// A free channel, locked; when all are busy, waits for one.
std::unique_lock<std::mutex> take_channel(DiagChannel*& taken) {
    static auto* const channels = new std::array<DiagChannel, DIAG_CHANNELS>;
    for (auto& channel : *channels) {
        std::unique_lock lock(channel.mutex, std::try_to_lock);
        if (lock.owns_lock()) {
            taken = &channel;
            return lock;
        }
    }
    static std::atomic<std::size_t> next{0};
    taken = &(*channels)[next.fetch_add(1) % DIAG_CHANNELS];
    return std::unique_lock(taken->mutex);
}

// Whether the kernel answers TCP questions at all: a dump of no states at all is answered by an
// empty list when it does, and by ENOENT, like a missing socket, when its TCP part is not there
// (a kernel built without it, or a container that cannot load it).
bool tcp_diag_answers(DiagChannel& diag) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = ++diag.sequence;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 0;
    const int fd = static_cast<int>(diag.socket.native());
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return false;
    for (;;) {
        alignas(nlmsghdr) std::array<char, 1024> answer{};
        const ssize_t got = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        if (got < static_cast<ssize_t>(sizeof(nlmsghdr)))
            return false;
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
        if (!NLMSG_OK(header, static_cast<unsigned>(got)))
            return false;
        if (header->nlmsg_seq != message.header.nlmsg_seq)
            continue;
        return header->nlmsg_type == NLMSG_DONE;
    }
}

// A machine with more listening sockets than this is not read to the end: the refused page then
// searches the range itself.
constexpr std::size_t MAX_LISTENERS_READ = 65536;
// The kernel answers a dump as it is read; this only guards against one that never ends.
constexpr long LISTENER_DUMP_TIMEOUT_US = 200000;

}  // namespace

std::expected<std::optional<std::uint16_t>, std::string> find_session_listener(SessionKey owner,
                                                                               PortRange range) {
    // A socket of its own: the dump's several answers must not meet the single-connection
    // questions of the channels above, and refusals are rare enough to pay for opening one.
    Socket diag(static_cast<Socket::Native>(
        ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)));
    if (!diag.valid())
        return std::unexpected("sock_diag: " + os_error_text(errno));
    const int fd = static_cast<int>(diag.native());
    timeval timeout{0, LISTENER_DUMP_TIMEOUT_US};
    (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &timeout, sizeof timeout);

    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
    message.header.nlmsg_seq = 1;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1U << TCP_LISTEN;
    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message))
        return std::unexpected("sock_diag: " + os_error_text(errno));

    std::vector<ListenerRow> rows;
    std::vector<char> answer(32 * 1024);
    while (rows.size() < MAX_LISTENERS_READ) {
        const ssize_t got = ::recv(fd, answer.data(), answer.size(), 0);
        if (got < 0)
            return std::unexpected("sock_diag: " + os_error_text(errno));
        auto remaining = static_cast<unsigned>(got);
        for (auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
             NLMSG_OK(header, remaining); header = NLMSG_NEXT(header, remaining)) {
            if (header->nlmsg_type == NLMSG_DONE)
                return session_listener_port(rows, owner, range);
            if (header->nlmsg_type == NLMSG_ERROR)
                return std::unexpected(
                    "sock_diag: " +
                    os_error_text(-static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error));
            if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
                header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
                continue;
            const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
            rows.push_back(ListenerRow{TcpEndpoint{ntohl(socket_info->id.idiag_src[0]),
                                                   ntohs(socket_info->id.idiag_sport)},
                                       static_cast<SessionKey>(socket_info->idiag_uid)});
        }
    }
    // Too many to read them all: what was read may still hold the answer.
    return session_listener_port(rows, owner, range);
}

std::expected<bool, std::string> other_users_logged_on() {
    const auto own = own_session();
    if (!own || own->label == std::to_string(own->key))
        return std::unexpected(std::string("this process's user has no name"));
    std::vector<std::string> users;
    {
        // The utmpx functions keep their place in the file in one place for the whole process.
        static std::mutex utmpx_mutex;
        const std::lock_guard lock(utmpx_mutex);
        ::setutxent();
        while (const utmpx* entry = ::getutxent()) {
            if (entry->ut_type == USER_PROCESS)
                users.emplace_back(entry->ut_user,
                                   ::strnlen(entry->ut_user, sizeof entry->ut_user));
        }
        ::endutxent();
    }
    return other_users_among(users, own->label);
}

std::expected<OwnSession, std::string> own_session() {
    const uid_t uid = ::geteuid();
    OwnSession session{static_cast<SessionKey>(uid), std::to_string(uid), false};
    std::array<char, 4096> buffer{};
    passwd entry{};
    passwd* found = nullptr;
    if (::getpwuid_r(uid, &entry, buffer.data(), buffer.size(), &found) == 0 && found != nullptr &&
        found->pw_name != nullptr) {
        session.label = found->pw_name;
    }
    return session;
}

OwnerLookupResult connection_owner(const Socket& accepted) {
    const auto ends = endpoints(accepted);
    if (!ends)
        return std::unexpected(ends.error());
    const auto& [local, peer] = *ends;
    // The client's socket: its own end is the peer of ours, its remote end is ours.
    return connection_owner_between(peer.sin_addr.s_addr, peer.sin_port, local.sin_addr.s_addr,
                                    local.sin_port);
}

OwnerLookupResult connection_owner_between(std::uint32_t client_address, std::uint16_t client_port,
                                           std::uint32_t server_address,
                                           std::uint16_t server_port) {
    DiagRequest message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.request.sdiag_family = AF_INET;
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = ~0U;
    message.request.id.idiag_sport = client_port;
    message.request.id.idiag_dport = server_port;
    message.request.id.idiag_src[0] = client_address;
    message.request.id.idiag_dst[0] = server_address;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    DiagChannel* taken = nullptr;
    const auto lock = take_channel(taken);
    DiagChannel& diag = *taken;
    if (!diag.socket.valid()) {
        diag.socket = Socket(static_cast<Socket::Native>(
            ::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG)));
        if (!diag.socket.valid())
            return std::unexpected(cannot_ask("sock_diag: " + os_error_text(errno)));
    }
    const int fd = static_cast<int>(diag.socket.native());
    message.header.nlmsg_seq = ++diag.sequence;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (::sendto(fd, &message, sizeof message, 0, reinterpret_cast<const sockaddr*>(&kernel),
                 sizeof kernel) != static_cast<ssize_t>(sizeof message)) {
        const int error = errno;
        diag.socket.close();  // a fresh socket next time
        return std::unexpected(cannot_ask("sock_diag: " + os_error_text(error)));
    }
    // The kernel answers a single-socket query while handling the send, so the answer is
    // already queued: waiting would only hide a missing one. Answers to earlier questions that
    // were given up on are passed over by their sequence number.
    for (;;) {
        alignas(nlmsghdr) std::array<char, 1024> answer{};
        const ssize_t got = ::recv(fd, answer.data(), answer.size(), MSG_DONTWAIT);
        if (got < 0) {
            const int error = errno;
            if (error != EAGAIN && error != EWOULDBLOCK)
                diag.socket.close();
            return std::unexpected(cannot_ask("sock_diag: " + os_error_text(error)));
        }
        const auto* header = reinterpret_cast<const nlmsghdr*>(answer.data());
        if (static_cast<std::size_t>(got) < sizeof(nlmsghdr) ||
            !NLMSG_OK(header, static_cast<unsigned>(got)))
            return std::unexpected(cannot_ask("sock_diag: malformed answer"));
        if (header->nlmsg_seq != message.header.nlmsg_seq)
            continue;
        if (header->nlmsg_type == NLMSG_ERROR) {
            const int error = -static_cast<const nlmsgerr*>(NLMSG_DATA(header))->error;
            // No such socket: the client has closed it since it sent its request, unless the
            // kernel cannot look up TCP sockets at all.
            if (error == ENOENT && tcp_diag_answers(diag))
                return std::unexpected(gone("sock_diag: " + os_error_text(error)));
            return std::unexpected(cannot_ask("sock_diag: " + os_error_text(error)));
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
            header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            return std::unexpected(cannot_ask("sock_diag: unexpected answer"));
        const auto* socket_info = static_cast<const inet_diag_msg*>(NLMSG_DATA(header));
        if (socket_info->id.idiag_sport != client_port ||
            socket_info->id.idiag_dport != server_port) {
            // The kernel looks the socket up as it would for a packet arriving at the client's
            // end: the connection first, then a program listening on that port number. A
            // listener answering means the connection is no longer there: the client is gone
            // (serving it as "cannot tell" would let another user's request through).
            if (socket_info->idiag_state == TCP_LISTEN &&
                socket_info->id.idiag_sport == client_port)
                return std::unexpected(
                    gone("sock_diag: the client's socket is closed (a listener on its port "
                         "answered)"));
            return std::unexpected(cannot_ask("sock_diag: answer for another connection"));
        }
        // A closed socket waiting out TIME_WAIT has no owner any more (the kernel reports user 0).
        if (socket_info->idiag_state == TCP_TIME_WAIT)
            return std::unexpected(gone("the client's socket is already closed"));
        return static_cast<SessionKey>(socket_info->idiag_uid);
    }
}

}  // namespace tavrel::platform
