#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

namespace tavrel {

inline constexpr std::uint16_t DEFAULT_PRINTER_PORT = 9100;

// Sends `data` unchanged over one raw TCP connection to host:port (port 0 means 9100), then
// closes it. Success means the system accepted every byte, not that anything was printed.
std::expected<void, std::string> send_raw_tcp(std::string_view host, std::uint16_t port,
                                              std::span<const std::uint8_t> data);

}  // namespace tavrel
