#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/unique_handle.h"

namespace tavrel::platform {

// A TCP socket as the system numbers it (a descriptor, or a SOCKET's value).
struct SocketTraits {
    using value_type = std::uintptr_t;
    static constexpr value_type invalid() noexcept { return ~value_type{0}; }
    static void close(value_type socket) noexcept;  // per platform
};

// Owns one TCP socket; closed when the owner goes away.
using Socket = UniqueHandle<SocketTraits>;

// Starts the socket library once per process (WSAStartup on Windows); safe to call repeatedly.
void start_sockets();

// An IPv4 TCP socket bound to 127.0.0.1:port and listening; port 0 picks a free port.
[[nodiscard]] std::expected<Socket, OsError> listen_on_loopback(std::uint16_t port, int backlog);
// Whether listen_on_loopback failed because something else holds the port.
[[nodiscard]] bool address_in_use(const OsError& error);
// 0 when the system cannot tell.
[[nodiscard]] std::uint16_t local_port(const Socket& socket);

[[nodiscard]] std::expected<Socket, std::string> accept_connection(const Socket& listener);

// A blocking client connection to 127.0.0.1:port.
[[nodiscard]] std::expected<Socket, std::string> connect_to_loopback(std::uint16_t port);

// Half-closes the sending direction (clients use it to mark the end of a request). Best effort:
// on a connection that is already gone there is nothing left to mark.
void shutdown_sending(const Socket& socket);

// Returns false when the system refused the setting.
[[nodiscard]] bool set_io_timeouts(const Socket& socket, std::chrono::milliseconds receive,
                                   std::chrono::milliseconds send);

// One receive call (repeated when interrupted); 0 means the peer closed its side.
[[nodiscard]] std::expected<std::size_t, std::string> receive_some(const Socket& socket,
                                                                   std::span<char> buffer);

// Sends every byte (repeated when interrupted); "failed to write whole buffer" if no progress.
[[nodiscard]] std::expected<void, std::string> send_all(const Socket& socket,
                                                        std::span<const char> data);

// Without ever waiting: sends what the connection's buffer takes now, and gives how much that was.
// Sets the socket non-blocking for good (it is about to be closed).
std::size_t send_without_waiting(const Socket& socket, std::span<const char> data) noexcept;
// Without ever waiting: reads what has already arrived into `buffer`; 0 when nothing has.
std::size_t receive_without_waiting(const Socket& socket, std::span<char> buffer) noexcept;

// One resolved socket address (IPv4 or IPv6), as the platform's sockaddr.
struct SocketAddress {
    alignas(8) std::array<std::byte, 128> storage{};
    std::size_t length = 0;
};

// The first address getaddrinfo gives for a TCP connection to host and port; later addresses are
// ignored. A bracketed host ("[::1]") must be a numeric IPv6 address. Nullopt when the resolver
// succeeds without any address; the error is the resolver's description with its code.
[[nodiscard]] std::expected<std::optional<SocketAddress>, std::string> resolve_first_address(
    std::string_view host, std::uint16_t port);

// The socket address of a numeric IPv4 ("192.168.1.50") or IPv6 ("::1", "[::1]") host, read
// without the resolver; nullopt for anything else (names, and forms only the resolver takes).
// Where it gives an address, it is the one resolve_first_address gives.
std::optional<SocketAddress> numeric_address(std::string_view host, std::uint16_t port);

inline constexpr const char* CONNECT_TIMED_OUT = "connection timed out";

// A blocking TCP connection to `address`, established within `limit` (CONNECT_TIMED_OUT when the
// limit passes first).
[[nodiscard]] std::expected<Socket, std::string> connect_within(const SocketAddress& address,
                                                                std::chrono::milliseconds limit);

// Bounds each send call (SO_SNDTIMEO); 0 means no bound.
[[nodiscard]] std::expected<void, std::string> set_send_timeout(const Socket& socket,
                                                                std::chrono::milliseconds limit);

// Bytes of the `handed_over` given to this connection after its first `sent_before` bytes that
// the peer's TCP stack has not acknowledged yet (queued or in flight). The error when the system
// does not tell: where it never does (Wine, Windows before 10 version 1703) nothing can be known;
// where it did before on the same connection, the connection is broken.
[[nodiscard]] std::expected<std::size_t, std::string> unacknowledged_bytes(const Socket& socket,
                                                                           std::size_t sent_before,
                                                                           std::size_t handed_over);

// The error the connection has met (a reset, a time-out of the stack), if any.
[[nodiscard]] std::optional<std::string> connection_error(const Socket& socket);

// Makes closing the socket reset the connection (SO_LINGER 0): what is still queued is dropped,
// never sent after the caller gave up.
void reset_on_close(const Socket& socket);

// Waits up to `limit` until bytes (or the peer's end) can be read; false when the time passed.
[[nodiscard]] std::expected<bool, std::string> wait_readable(const Socket& socket,
                                                             std::chrono::milliseconds limit);

}  // namespace tavrel::platform
