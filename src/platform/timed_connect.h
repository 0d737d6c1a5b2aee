#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>

#include "platform/socket.h"

namespace tavrel::platform {

// A blocking client connection to 127.0.0.1:port, given up after `limit`.
[[nodiscard]] std::expected<Socket, std::string> connect_to_loopback_within(
    std::uint16_t port, std::chrono::milliseconds limit);

}  // namespace tavrel::platform
