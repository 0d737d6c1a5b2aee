#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/socket.h"
#include "printing/delivery_failure.h"
#include "printing/printer_status.h"

namespace tavrel {

inline constexpr std::uint16_t DEFAULT_PRINTER_PORT = 9100;

using AddressResolver =
    std::function<std::expected<std::optional<platform::SocketAddress>, std::string>(
        std::string_view, std::uint16_t)>;

struct NetworkLimits {
    // Resolving the name and connecting, together.
    std::chrono::milliseconds connect{6000};
    // The longest stretch in which the printer takes no byte.
    std::chrono::milliseconds stall{6000};
    // Some printers drop what is still in flight when the connection closes right after the last
    // byte.
    std::chrono::milliseconds settle{150};
    // How long the replies to the status requests may take, all together.
    std::chrono::milliseconds status_reply{1000};
    AddressResolver resolve = platform::resolve_first_address;
};

// Sends `data` unchanged over one raw TCP connection to host:port (port 0 means 9100), then
// closes it. Success means the printer's TCP stack acknowledged every byte and the connection
// met no error, also in the wait before closing. On failure the connection is reset, so nothing
// more reaches the printer; a failure once job bytes went out may have printed.
std::expected<void, DeliveryFailure> send_raw_tcp(std::string_view host, std::uint16_t port,
                                                  std::span<const std::uint8_t> data,
                                                  const NetworkLimits& limits = {});

// What a printer says when asked: none when it does not report status.
using StatusReading = std::optional<PrinterStatus>;

// Connects as printing does and sends only the ESC/POS status requests; nothing is printed.
std::expected<StatusReading, std::string> query_tcp_status(std::string_view host,
                                                           std::uint16_t port,
                                                           const NetworkLimits& limits = {});

struct CheckedTcpJob {
    bool sent = false;  // false: the printer said it is not ready, and no job byte went out
    // Not sent: the status that stopped the job. Sent: the status read just after the job, none
    // when the printer does not report status.
    StatusReading status;
};

// Asks for the status on the job's own connection before its first byte; sends as send_raw_tcp
// does unless the printer says it is not ready.
std::expected<CheckedTcpJob, DeliveryFailure> send_raw_tcp_checked(
    std::string_view host, std::uint16_t port, std::span<const std::uint8_t> data,
    const NetworkLimits& limits = {});

}  // namespace tavrel
