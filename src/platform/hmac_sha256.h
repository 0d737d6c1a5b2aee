#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "crypto/sha256.h"

namespace tavrel::platform {

// HMAC-SHA256 by the system's own cryptography where it has one (Windows: CNG); elsewhere the
// project's SHA-256.
[[nodiscard]] std::expected<Sha256Digest, std::string> system_hmac_sha256(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> message);

}  // namespace tavrel::platform
