#include "platform/timed_connect.h"

namespace tavrel::platform {

std::expected<Socket, std::string> connect_to_loopback_within(std::uint16_t port,
                                                              std::chrono::milliseconds limit) {
    auto address = resolve_first_address("127.0.0.1", port);
    if (!address)
        return std::unexpected(address.error());
    if (!*address)
        return std::unexpected(std::string("no address for 127.0.0.1"));
    return connect_within(**address, limit);
}

}  // namespace tavrel::platform
