#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "crypto/sha256.h"

namespace tavrel {

// HMAC-SHA256 (RFC 2104 over FIPS 180-4), by the system's cryptography where it has one.
[[nodiscard]] std::expected<Sha256Digest, std::string> hmac_sha256(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);
[[nodiscard]] std::expected<Sha256Digest, std::string> hmac_sha256(std::string_view key,
                                                                   std::string_view message);

// Lower-case hexadecimal, two digits a byte.
std::string to_hex(std::span<const std::uint8_t> bytes);

// Whether two byte strings are equal, taking the same time wherever they differ: comparing a
// proof with the expected one must not tell how much of it was right.
bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b);

}  // namespace tavrel
