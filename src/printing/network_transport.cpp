#include "printing/network_transport.h"

#include <algorithm>
#include <array>
#include <condition_variable>
#include <memory>
#include <mutex>

#include "platform/thread.h"
#include "printing/escpos_status.h"
#include "printing/transfer_progress.h"

namespace tavrel {
namespace {

using Clock = std::chrono::steady_clock;
using platform::Socket;

constexpr std::size_t RESOLVER_STACK_BYTES = 256 * 1024;
constexpr unsigned LONGEST_ACK_POLL_MILLISECONDS = 5;
constexpr std::size_t SEND_PIECE_BYTES = 64 * 1024;

std::string seconds_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return std::to_string(limit.count() / 1000) + " s";
    }
    return std::to_string(limit.count()) + " ms";
}

using Resolved = std::expected<std::optional<platform::SocketAddress>, std::string>;

// The resolver runs on a thread of its own so that a lookup that hangs is given up at the
// deadline; the thread finishes on its own time and drops its result.
std::optional<Resolved> resolve_until(const AddressResolver& resolve, std::string_view host,
                                      std::uint16_t port, Clock::time_point deadline) {
    struct Shared {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<Resolved> result;
    };
    auto shared = std::make_shared<Shared>();
    auto started = platform::start_detached_thread(
        [shared, resolve, name = std::string(host), port] {
            Resolved result = resolve(name, port);
            std::lock_guard lock(shared->mutex);
            shared->result = std::move(result);
            shared->done.notify_all();
        },
        RESOLVER_STACK_BYTES);
    if (!started) {
        return resolve(host, port);  // no thread to spare: resolve here, unbounded
    }
    std::unique_lock lock(shared->mutex);
    shared->done.wait_until(lock, deadline, [&] { return shared->result.has_value(); });
    return std::move(shared->result);
}

struct Target {
    std::string host;
    std::uint16_t port;
    std::string text;  // "{host}:{port}"
};

Target target_of(std::string_view host, std::uint16_t port) {
    const std::uint16_t effective_port = port == 0 ? DEFAULT_PRINTER_PORT : port;
    return {std::string(host), effective_port,
            std::string(host) + ":" + std::to_string(effective_port)};
}

std::expected<Socket, std::string> open_connection(const Target& target,
                                                   const NetworkLimits& limits) {
    const auto deadline = Clock::now() + limits.connect;
    // A printer is nearly always given by its IP address: that is read here, without a resolver
    // thread (starting and waiting for one was a good part of a receipt's time to its first byte).
    std::optional<platform::SocketAddress> address =
        platform::numeric_address(target.host, target.port);
    if (!address) {
        // The address text splits back at its last colon into exactly this host and port, so
        // they go to the resolver as they are.
        auto resolved = resolve_until(limits.resolve, target.host, target.port, deadline);
        if (!resolved) {
            return std::unexpected("Could not resolve " + target.text +
                                   ": no answer from the name lookup within " +
                                   seconds_text(limits.connect));
        }
        if (!*resolved) {
            return std::unexpected("Could not resolve " + target.text + ": " + resolved->error());
        }
        if (!resolved->has_value()) {
            return std::unexpected("Could not resolve " + target.text);
        }
        address = std::move(**resolved);
    }
    const auto left =
        std::max(std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()),
                 std::chrono::milliseconds{1});
    auto socket = platform::connect_within(*address, left);
    if (!socket) {
        return std::unexpected("Could not connect to " + target.text + ": " + socket.error());
    }
    if (auto set = platform::set_send_timeout(*socket, limits.stall); !set) {
        return std::unexpected("Socket setup failed for " + target.text + ": " + set.error());
    }
    return socket;
}

// The failure of a job whose connection is given up: reset, so that what is still queued never
// reaches the printer after the page was told the job failed. Once job bytes went out, nothing
// tells how much of them the printer holds: its stack may have taken every byte and reset before
// its delayed acknowledgement (the acknowledgement a reset carries is ignored), or acknowledged
// bytes it then dropped. So any failure after the first byte may have printed.
DeliveryFailure failed_delivery(const Socket& socket, const Target& target, std::size_t handed_over,
                                const std::string& why) {
    platform::reset_on_close(socket);
    DeliveryFailure failure{"Failed to send print data to " + target.text + ": " + why,
                            handed_over > 0};
    if (failure.maybe_printed) {
        failure.message += ". Part of the receipt may have printed.";
    }
    return failure;
}

std::span<const char> as_chars(std::span<const std::uint8_t> bytes) {
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

// Reads what the printer sent unasked (status it reports by itself), so that closing does not
// turn into a reset for unread bytes. The error when the connection turns out broken (a reset
// shows as readable, and reading it gives the error); an orderly end from the printer is none.
std::optional<std::string> take_waiting_input(const Socket& socket) {
    std::array<char, 256> buffer;
    for (int round = 0; round < 64; ++round) {
        auto readable = platform::wait_readable(socket, std::chrono::milliseconds{0});
        if (!readable) {
            return readable.error();
        }
        if (!*readable) {
            return std::nullopt;
        }
        auto received = platform::receive_some(socket, buffer);
        if (!received) {
            return received.error();
        }
        if (*received == 0) {
            return std::nullopt;
        }
    }
    return std::nullopt;
}

// Hands every byte over and waits until the printer's stack acknowledged them all. Each stretch
// without progress may last `limits.stall`; a printer that keeps taking bytes is waited for.
// `sent_before` bytes went out on the connection ahead of the job (a checked job's status
// requests): their acknowledgement is not the job's.
std::expected<void, DeliveryFailure> deliver(const Socket& socket, const Target& target,
                                             std::span<const std::uint8_t> data,
                                             const NetworkLimits& limits,
                                             std::size_t sent_before = 0) {
    // A connection that already failed (a printer that reset it while its status was read) is
    // given up before any job byte goes out.
    if (auto error = platform::connection_error(socket)) {
        return std::unexpected(failed_delivery(socket, target, 0, *error));
    }
    // The send timeout bounds each call. POSIX returns the part a call took when the time runs
    // out; Winsock fails the whole call. Handing the job over in pieces keeps each call's time to
    // one piece on both, so a printer that keeps taking bytes is never cut off.
    for (std::size_t at = 0; at < data.size(); at += SEND_PIECE_BYTES) {
        const auto piece = data.subspan(at, std::min(SEND_PIECE_BYTES, data.size() - at));
        if (auto sent = platform::send_all(socket, as_chars(piece)); !sent) {
            return std::unexpected(
                failed_delivery(socket, target, at + piece.size(), sent.error()));
        }
        note_transfer_progress();
    }
    std::size_t last_unacknowledged = data.size();
    auto last_progress = Clock::now();
    unsigned pause = 0;
    bool counted = false;  // the system has told the count on this connection
    for (;;) {
        if (auto error = platform::connection_error(socket)) {
            return std::unexpected(failed_delivery(socket, target, data.size(), *error));
        }
        const auto unacknowledged =
            platform::unacknowledged_bytes(socket, sent_before, data.size());
        if (!unacknowledged && counted) {
            // It told the count before: the connection is what fails now, not the system.
            return std::unexpected(
                failed_delivery(socket, target, data.size(),
                                "the connection broke while the printer took the data (" +
                                    unacknowledged.error() + ")"));
        }
        if (!unacknowledged || *unacknowledged == 0) {
            // Nothing left to wait for, or a system that cannot tell: its send had to do.
            break;
        }
        counted = true;
        if (*unacknowledged < last_unacknowledged) {
            last_unacknowledged = *unacknowledged;
            last_progress = Clock::now();
            pause = 0;
            note_transfer_progress();
        } else if (Clock::now() - last_progress >= limits.stall) {
            return std::unexpected(
                failed_delivery(socket, target, data.size(),
                                "the printer took no data for " + seconds_text(limits.stall)));
        }
        // Short pauses first: a receipt on a local network is acknowledged within a millisecond.
        platform::sleep_milliseconds(pause);
        pause = std::min(pause == 0 ? 1 : pause * 2, LONGEST_ACK_POLL_MILLISECONDS);
    }
    platform::sleep_milliseconds(static_cast<unsigned>(limits.settle.count()));
    // A printer may still give up on the job in the wait (it closes without reading what its
    // stack took, or reboots): its reset is there now. What it sent meanwhile is read first, so
    // that our close stays orderly.
    auto error = take_waiting_input(socket);
    if (!error) {
        error = platform::connection_error(socket);
    }
    if (error) {
        return std::unexpected(failed_delivery(socket, target, data.size(), *error));
    }
    return {};  // the socket closes here, without a half-close
}

// Sends the status requests one at a time and reads the one-byte reply to each within
// `limits.status_reply` (for all of them). One at a time, so that each reply goes out at once: a
// printer that held its second reply back until our acknowledgement of the first (Nagle) would
// otherwise wait for our delayed acknowledgement. None when the printer does not answer in time or
// answers with anything but one status reply per request (several bytes to one request are no
// reply: taking the surplus as the next replies would read a status nobody gave); then no further
// request is sent.
std::expected<StatusReading, std::string> read_status(const Socket& socket, const Target& target,
                                                      const NetworkLimits& limits,
                                                      std::size_t* requests_sent = nullptr) {
    const auto deadline = Clock::now() + limits.status_reply;
    const auto failed = [&](const std::string& why) {
        platform::reset_on_close(socket);
        return std::unexpected("Could not read the status of " + target.text + ": " + why);
    };
    constexpr std::size_t REQUEST_SIZE = ESCPOS_STATUS_REQUESTS.size() / ESCPOS_STATUS_REPLY_COUNT;
    std::array<std::uint8_t, ESCPOS_STATUS_REPLY_COUNT> replies{};
    // Room for more than one reply, so that a surplus shows.
    std::array<std::uint8_t, 16> received_bytes{};
    const std::span<char> buffer(reinterpret_cast<char*>(received_bytes.data()),
                                 received_bytes.size());
    for (std::size_t i = 0; i < replies.size(); ++i) {
        const auto request =
            std::span(ESCPOS_STATUS_REQUESTS).subspan(i * REQUEST_SIZE, REQUEST_SIZE);
        if (auto sent = platform::send_all(socket, as_chars(request)); !sent) {
            return failed(sent.error());
        }
        if (requests_sent != nullptr) {
            *requests_sent += request.size();
        }
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) {
            return StatusReading{};
        }
        auto readable = platform::wait_readable(socket, left);
        if (!readable) {
            return failed(readable.error());
        }
        if (!*readable) {
            return StatusReading{};
        }
        auto received = platform::receive_some(socket, buffer);
        if (!received) {
            return failed(received.error());
        }
        const auto reply = escpos_status_reply_in(std::span(received_bytes).first(*received));
        if (!reply) {
            return StatusReading{};  // closed without answering, or no single status reply
        }
        replies[i] = *reply;
    }
    // A surplus to the last request that has arrived by now is no reply either.
    auto more = platform::wait_readable(socket, std::chrono::milliseconds{0});
    if (!more) {
        return failed(more.error());
    }
    if (*more) {
        auto received = platform::receive_some(socket, buffer);
        if (!received) {
            return failed(received.error());
        }
        if (*received > 0) {
            return StatusReading{};
        }
    }
    return decode_escpos_status(replies);
}

}  // namespace

std::expected<void, DeliveryFailure> send_raw_tcp(std::string_view host, std::uint16_t port,
                                                  std::span<const std::uint8_t> data,
                                                  const NetworkLimits& limits) {
    const Target target = target_of(host, port);
    auto socket = open_connection(target, limits);
    if (!socket) {
        return std::unexpected(DeliveryFailure{std::move(socket.error()), false});
    }
    return deliver(*socket, target, data, limits);
}

std::expected<StatusReading, std::string> query_tcp_status(std::string_view host,
                                                           std::uint16_t port,
                                                           const NetworkLimits& limits) {
    const Target target = target_of(host, port);
    auto socket = open_connection(target, limits);
    if (!socket) {
        return std::unexpected(socket.error());
    }
    auto status = read_status(*socket, target, limits);
    if (status && !*status) {
        // A printer that did not answer in time may still answer into a closed socket; a reset
        // ends the exchange at once either way.
        platform::reset_on_close(*socket);
    } else if (status) {
        (void)take_waiting_input(*socket);  // only the status was asked for
    }
    return status;
}

std::expected<CheckedTcpJob, DeliveryFailure> send_raw_tcp_checked(
    std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
    const NetworkLimits& limits) {
    const Target target = target_of(host, port);
    auto socket = open_connection(target, limits);
    if (!socket) {
        return std::unexpected(DeliveryFailure{std::move(socket.error()), false});
    }
    std::size_t requests_sent = 0;
    auto before = read_status(*socket, target, limits, &requests_sent);
    if (!before) {
        return std::unexpected(DeliveryFailure{std::move(before.error()), false});
    }
    if (*before && (*before)->ready == false) {
        (void)take_waiting_input(*socket);  // the job is held back either way
        return CheckedTcpJob{false, std::move(*before)};
    }
    const bool reports = before->has_value();
    if (!reports) {
        // A late reply to the requests would otherwise be read as the status after the job.
        if (auto error = take_waiting_input(*socket)) {
            return std::unexpected(failed_delivery(*socket, target, 0, *error));
        }
    }
    if (auto delivered = deliver(*socket, target, data, limits, requests_sent); !delivered) {
        return std::unexpected(std::move(delivered.error()));
    }
    CheckedTcpJob job{true, std::nullopt};
    if (reports) {
        // The job is delivered: a failure to read the status afterwards does not undo it.
        if (auto after = read_status(*socket, target, limits); after) {
            job.status = std::move(*after);
        }
        (void)take_waiting_input(*socket);
    }
    return job;
}

}  // namespace tavrel
