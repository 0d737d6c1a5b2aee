#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

namespace tavrel::platform {

// HMAC-SHA256 by the system's own cryptography (Windows: CNG). None where the system has no keyed
// hash of its own (the C library of Linux); the error when the system has one and it failed.
[[nodiscard]] std::expected<std::optional<std::array<std::uint8_t, 32>>, std::string>
system_hmac_sha256(std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

}  // namespace tavrel::platform
