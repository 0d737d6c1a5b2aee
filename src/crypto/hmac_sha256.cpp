#include "crypto/hmac_sha256.h"

#include "platform/hmac_sha256.h"

namespace tavrel {
namespace {

std::span<const std::uint8_t> text_as_bytes(std::string_view text) {
    return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

}  // namespace

std::expected<Sha256Digest, std::string> hmac_sha256(std::span<const std::uint8_t> key,
                                                     std::span<const std::uint8_t> message) {
    auto system = platform::system_hmac_sha256(key, message);
    if (!system)
        return std::unexpected(system.error());
    if (*system)
        return **system;
    return portable_hmac_sha256(key, message);
}

std::expected<Sha256Digest, std::string> hmac_sha256(std::string_view key,
                                                     std::string_view message) {
    return hmac_sha256(text_as_bytes(key), text_as_bytes(message));
}

std::string to_hex(std::span<const std::uint8_t> bytes) {
    constexpr std::string_view DIGITS = "0123456789abcdef";
    std::string text;
    text.reserve(bytes.size() * 2);
    for (const std::uint8_t byte : bytes) {
        text.push_back(DIGITS[byte >> 4]);
        text.push_back(DIGITS[byte & 0x0F]);
    }
    return text;
}

bool equal_in_constant_time(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) {
    if (a.size() != b.size())
        return false;
    std::uint8_t difference = 0;
    for (std::size_t i = 0; i < a.size(); ++i)
        difference = static_cast<std::uint8_t>(difference | (a[i] ^ b[i]));
    return difference == 0;
}

}  // namespace tavrel
