#include "printing/network_transport.h"

#include <chrono>

#include "platform/socket.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

constexpr std::chrono::milliseconds CONNECT_LIMIT{6000};
constexpr std::chrono::milliseconds SEND_LIMIT{6000};
// Some printers drop what is still in flight when the connection closes right after the last byte.
constexpr unsigned SETTLE_MILLISECONDS = 150;

}  // namespace

std::expected<void, std::string> send_raw_tcp(std::string_view host, std::uint16_t port,
                                              std::span<const std::uint8_t> data) {
    const std::uint16_t effective_port = port == 0 ? DEFAULT_PRINTER_PORT : port;
    const std::string address_text = std::string(host) + ":" + std::to_string(effective_port);

    // The address text splits back at its last colon into exactly this host and port, so they go
    // to the resolver as they are.
    const auto address = platform::resolve_first_address(host, effective_port);
    if (!address) {
        return std::unexpected("Could not resolve " + address_text + ": " + address.error());
    }
    if (!address->has_value()) {
        return std::unexpected("Could not resolve " + address_text);
    }

    auto socket = platform::connect_within(**address, CONNECT_LIMIT);
    if (!socket) {
        return std::unexpected("Could not connect to " + address_text + ": " + socket.error());
    }
    if (auto set = platform::set_send_timeout(*socket, SEND_LIMIT); !set) {
        return std::unexpected("Socket setup failed for " + address_text + ": " + set.error());
    }
    const std::span<const char> bytes(reinterpret_cast<const char*>(data.data()), data.size());
    if (auto sent = platform::send_all(*socket, bytes); !sent) {
        return std::unexpected("Failed to send print data to " + address_text + ": " +
                               sent.error());
    }
    platform::sleep_milliseconds(SETTLE_MILLISECONDS);
    return {};  // the socket closes here, without a half-close
}

}  // namespace tavrel
