// The C library of a Linux system has no keyed hash: the project's own SHA-256 serves.
#include "platform/hmac_sha256.h"

namespace tavrel::platform {

std::expected<Sha256Digest, std::string> system_hmac_sha256(std::span<const std::uint8_t> key,
                                                            std::span<const std::uint8_t> message) {
    return portable_hmac_sha256(key, message);
}

}  // namespace tavrel::platform
