#include "support/tcp_sink.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <utility>

namespace tavrel::test {
namespace {

// Small enough that a sender blocks after a few hundred KiB, however the kernel rounds it.
constexpr int STOPPED_RECEIVE_BUFFER = 4096;
constexpr int LISTEN_BACKLOG = 128;

sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

Fd tcp_socket() {
    return Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
}

std::uint16_t bound_port(const Fd& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
        return 0;
    }
    return ntohs(address.sin_port);
}

bool bind_loopback(const Fd& socket, std::uint16_t port) {
    const sockaddr_in address = loopback(port);
    return ::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0;
}

// Delayed acknowledgement: the stack may wait up to its delayed-ACK time before acknowledging, as a
// printer's does. Linux turns quick acknowledgement back on by itself, so this is repeated.
void delay_acks(int fd) {
    const int off = 0;
    ::setsockopt(fd, IPPROTO_TCP, TCP_QUICKACK, &off, sizeof off);
}

// Sleeps in the wake-up poll, so that stopping the sink does not wait for the pause.
void pause_unless_stopping(int wake, std::chrono::milliseconds pause) {
    pollfd entry{wake, POLLIN, 0};
    ::poll(&entry, 1, static_cast<int>(pause.count()));
}

std::string errno_text(const char* what) {
    return std::string(what) + ": " + std::strerror(errno);
}

// Waits until `fd` is readable or the sink stops; true when `fd` is readable.
bool wait_readable(int fd, int wake) {
    std::array<pollfd, 2> entries{pollfd{fd, POLLIN, 0}, pollfd{wake, POLLIN, 0}};
    for (;;) {
        const int ready = ::poll(entries.data(), entries.size(), -1);
        if (ready < 0 && errno == EINTR) {
            continue;
        }
        if (ready < 0 || entries[1].revents != 0) {
            return false;
        }
        if (entries[0].revents != 0) {
            return true;
        }
    }
}

}  // namespace

Fd& Fd::operator=(Fd&& other) noexcept {
    if (this != &other) {
        if (valid()) {
            ::close(fd_);
        }
        fd_ = other.release();
    }
    return *this;
}

Fd::~Fd() {
    if (valid()) {
        ::close(fd_);
    }
}

int Fd::release() {
    return std::exchange(fd_, -1);
}

std::optional<StatusAnswer> status_answer_named(std::string_view name) {
    static constexpr std::array<std::pair<std::string_view, StatusAnswer>, 8> names{{
        {"silent", StatusAnswer::silent},
        {"ready", StatusAnswer::ready},
        {"paper-low", StatusAnswer::paper_low},
        {"paper-out", StatusAnswer::paper_out},
        {"cover-open", StatusAnswer::cover_open},
        {"offline", StatusAnswer::offline},
        {"garbage", StatusAnswer::garbage},
        {"several-bytes", StatusAnswer::several_bytes},
    }};
    for (const auto& [text, state] : names) {
        if (text == name) {
            return state;
        }
    }
    return std::nullopt;
}

// The replies of an ESC/POS printer: 0x12 is the fixed bits alone (nothing to report).
std::string status_reply(StatusAnswer state, std::uint8_t n) {
    constexpr char FIXED = 0x12;
    const auto with = [](int bits) { return std::string(1, static_cast<char>(FIXED | bits)); };
    switch (state) {
        case StatusAnswer::silent:
            return {};
        case StatusAnswer::garbage:
            return "A";
        case StatusAnswer::ready:
            return with(0);
        case StatusAnswer::paper_low:
            return n == 4 ? with(0x0c) : with(0);
        case StatusAnswer::paper_out:
            // Offline, stopped at the paper end, and the paper sensor sees none.
            return n == 1 ? with(0x08) : n == 2 ? with(0x20) : n == 4 ? with(0x6c) : with(0);
        case StatusAnswer::several_bytes:
            // Each byte alone would read as a printer with nothing to report.
            return n == 1 ? std::string(3, FIXED) : status_reply(StatusAnswer::paper_out, n);
        case StatusAnswer::cover_open:
            return n == 1 ? with(0x08) : n == 2 ? with(0x04) : with(0);
        case StatusAnswer::offline:
            return n == 1 ? with(0x08) : with(0);
    }
    return {};
}

TcpSink::TcpSink(SinkMode mode, std::uint16_t port, JobHandler on_job)
    : TcpSink(SinkOptions{.mode = mode}, port, std::move(on_job)) {}

TcpSink::TcpSink(SinkOptions options, std::uint16_t port, JobHandler on_job)
    : options_(options), status_(options.status), on_job_(std::move(on_job)) {
    wake_ = Fd(::eventfd(0, EFD_CLOEXEC));
    Fd listener = tcp_socket();
    if (!wake_.valid() || !listener.valid()) {
        error_ = errno_text("socket");
        return;
    }
    const int on = 1;
    ::setsockopt(listener.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    const int receive_buffer =
        options_.mode == SinkMode::stop_reading ? STOPPED_RECEIVE_BUFFER : options_.receive_buffer;
    if (receive_buffer > 0) {
        // Accepted connections inherit the listener's buffer size, and with it the window they
        // announce.
        ::setsockopt(listener.get(), SOL_SOCKET, SO_RCVBUF, &receive_buffer, sizeof receive_buffer);
    }
    if (!bind_loopback(listener, port) || ::listen(listener.get(), LISTEN_BACKLOG) != 0) {
        error_ = errno_text("bind/listen");
        return;
    }
    if (options_.delay_acks) {
        delay_acks(listener.get());
    }
    port_ = bound_port(listener);
    listener_ = std::move(listener);
    accept_thread_ = std::thread([this] { accept_loop(); });
}

TcpSink::~TcpSink() {
    if (wake_.valid()) {
        const std::uint64_t one = 1;
        (void)!::write(wake_.get(), &one, sizeof one);
    }
    if (accept_thread_.joinable()) {
        accept_thread_.join();
    }
    // No thread is added any more once the accept loop has ended.
    for (std::thread& thread : connection_threads_) {
        thread.join();
    }
}

void TcpSink::accept_loop() {
    while (wait_readable(listener_.get(), wake_.get())) {
        Fd connection(::accept4(listener_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (!connection.valid()) {
            continue;  // EINTR, or a connection reset before it was accepted
        }
        std::lock_guard lock(mutex_);
        ++accepted_;
        connection_threads_.emplace_back(
            [this, connection = std::move(connection)]() mutable { serve(std::move(connection)); });
    }
}

std::chrono::steady_clock::time_point TcpSink::last_read_at() const {
    std::lock_guard lock(mutex_);
    return last_read_at_;
}

// Answers each DLE EOT n in the bytes as they arrive; `matched` carries a request split between
// two reads.
void TcpSink::answer_status_requests(int connection, std::string_view received, int& matched) {
    for (const char c : received) {
        const auto byte = static_cast<std::uint8_t>(c);
        if (matched == 2) {
            matched = 0;
            if (byte >= 1 && byte <= 4) {
                if (const std::string reply = status_reply(status_.load(), byte); !reply.empty()) {
                    (void)!::send(connection, reply.data(), reply.size(), MSG_NOSIGNAL);
                }
                continue;
            }
        }
        if (matched == 1 && byte == 0x04) {
            matched = 2;
        } else {
            matched = byte == 0x10 ? 1 : 0;
        }
    }
}

void TcpSink::serve(Fd connection) {
    if (options_.mode == SinkMode::stop_reading) {
        wait_readable(wake_.get(), wake_.get());
        return;
    }
    if (options_.mode == SinkMode::close_unread) {
        if (wait_readable(connection.get(), wake_.get())) {
            pause_unless_stopping(wake_.get(), options_.close_after);
        }
        count_if_late(connection.get());
        received_end(std::move(connection), {});
        return;
    }
    if (options_.delay_acks) {
        delay_acks(connection.get());
    }
    if (options_.stall_first.count() > 0) {
        pause_unless_stopping(wake_.get(), options_.stall_first);
    }
    std::string job;
    std::vector<char> buffer(std::max<std::size_t>(options_.read_chunk, 1));
    int matched = 0;
    // When the unasked status byte is due, once the first bytes were read.
    std::optional<std::chrono::steady_clock::time_point> speak_at;
    for (;;) {
        if (speak_at) {
            // Waits for the next bytes only until the unasked byte is due.
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(
                *speak_at - std::chrono::steady_clock::now());
            std::array<pollfd, 2> entries{pollfd{connection.get(), POLLIN, 0},
                                          pollfd{wake_.get(), POLLIN, 0}};
            const int ready = ::poll(entries.data(), entries.size(),
                                     static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
            if (ready == 0) {
                const char unasked = 0x12;
                (void)!::send(connection.get(), &unasked, 1, MSG_NOSIGNAL);
                speak_at.reset();
                continue;
            }
            if (ready < 0 && errno == EINTR) {
                continue;
            }
            if (ready < 0 || entries[1].revents != 0) {
                return;
            }
        } else if (!wait_readable(connection.get(), wake_.get())) {
            return;
        }
        std::size_t wanted = buffer.size();
        if (options_.mode == SinkMode::reset_after) {
            wanted = std::min(wanted, options_.reset_after - job.size());
        }
        const ssize_t received = ::recv(connection.get(), buffer.data(), wanted, 0);
        if (received > 0) {
            if (options_.delay_acks) {
                delay_acks(connection.get());
            }
            if (job.empty() && options_.speak_after.count() > 0) {
                speak_at = std::chrono::steady_clock::now() + options_.speak_after;
            }
            const std::string_view bytes(buffer.data(), static_cast<std::size_t>(received));
            job.append(bytes);
            bytes_read_ += bytes.size();
            {
                std::lock_guard lock(mutex_);
                last_read_at_ = std::chrono::steady_clock::now();
            }
            answer_status_requests(connection.get(), bytes, matched);
            if (options_.mode == SinkMode::reset_after && job.size() >= options_.reset_after) {
                count_if_late(connection.get());
                const linger abort_on_close{1, 0};
                ::setsockopt(connection.get(), SOL_SOCKET, SO_LINGER, &abort_on_close,
                             sizeof abort_on_close);
                received_end(std::move(connection), std::move(job));
                return;
            }
            if (options_.read_pause.count() > 0) {
                pause_unless_stopping(wake_.get(), options_.read_pause);
            }
            continue;
        }
        if (received < 0 && errno == EINTR) {
            continue;
        }
        if (received < 0 && errno == ECONNRESET) {
            ++resets_received_;
        }
        // The end of the connection (orderly, or reset by the sender) ends the job.
        received_end(std::move(connection), std::move(job));
        return;
    }
}

void TcpSink::count_if_late(int connection) {
    pollfd entry{connection, POLLRDHUP, 0};
    if (::poll(&entry, 1, 0) > 0 && (entry.revents & (POLLRDHUP | POLLHUP)) != 0) {
        ++given_up_late_;
    }
}

void TcpSink::received_end(Fd connection, std::string job) {
    connection = Fd();
    if (on_job_) {
        on_job_(job);
    }
    {
        std::lock_guard lock(mutex_);
        jobs_.push_back(std::move(job));
    }
    job_done_.notify_all();
}

std::vector<std::string> TcpSink::wait_for_jobs(std::size_t count,
                                                std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex_);
    job_done_.wait_for(lock, timeout, [&] { return jobs_.size() >= count; });
    return jobs_;
}

std::size_t TcpSink::connections_accepted() const {
    std::lock_guard lock(mutex_);
    return accepted_;
}

RefusingPort::RefusingPort() : socket_(tcp_socket()) {
    if (socket_.valid() && bind_loopback(socket_, 0)) {
        port_ = bound_port(socket_);
    }
}

NeverAcceptingPort::NeverAcceptingPort() : listener_(tcp_socket()) {
    if (!listener_.valid() || !bind_loopback(listener_, 0) || ::listen(listener_.get(), 0) != 0) {
        return;
    }
    port_ = bound_port(listener_);
    const sockaddr_in address = loopback(port_);
    // Linux queues backlog + 1 connections; a few more attempts cover other rounding.
    for (int attempt = 0; attempt < 8 && !ready_; ++attempt) {
        Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
        if (!client.valid()) {
            return;
        }
        if (::connect(client.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) !=
                0 &&
            errno == EINPROGRESS) {
            pollfd entry{client.get(), POLLOUT, 0};
            // A queued connection completes at once on loopback; one that does not was dropped.
            ready_ = ::poll(&entry, 1, 300) == 0;
        }
        queued_.push_back(std::move(client));
    }
}

}  // namespace tavrel::test
