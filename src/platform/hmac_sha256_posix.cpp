// The C library of a Linux system has no keyed hash: the caller's own SHA-256 serves.
#include "platform/hmac_sha256.h"

namespace tavrel::platform {

std::expected<std::optional<std::array<std::uint8_t, 32>>, std::string> system_hmac_sha256(
    std::span<const std::uint8_t>, std::span<const std::uint8_t>) {
    return std::nullopt;
}

}  // namespace tavrel::platform
