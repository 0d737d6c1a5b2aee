#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tavrel {

using Sha256Digest = std::array<std::uint8_t, 32>;

// SHA-256 (FIPS 180-4), fed in pieces. Used where the system offers no keyed hash of its own.
class Sha256 {
  public:
    static constexpr std::size_t BLOCK_BYTES = 64;

    Sha256();
    void update(std::span<const std::uint8_t> bytes);
    // The digest of everything fed so far; the hasher is spent afterwards.
    Sha256Digest finish();

  private:
    void compress(const std::uint8_t* block);

    std::array<std::uint32_t, 8> state_;
    std::array<std::uint8_t, BLOCK_BYTES> pending_{};
    std::size_t pending_length_ = 0;
    std::uint64_t total_bytes_ = 0;
};

Sha256Digest sha256(std::span<const std::uint8_t> bytes);

// HMAC (RFC 2104) over the SHA-256 above.
Sha256Digest portable_hmac_sha256(std::span<const std::uint8_t> key,
                                  std::span<const std::uint8_t> message);

}  // namespace tavrel
