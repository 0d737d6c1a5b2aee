// HMAC-SHA256 by Windows' Cryptography API: Next Generation (CNG).
//
// Relied on (Microsoft Learn):
// - "BCryptOpenAlgorithmProvider function (bcrypt.h)",
//   https://learn.microsoft.com/en-us/windows/win32/api/bcrypt/nf-bcrypt-bcryptopenalgorithmprovider
//   (BCRYPT_SHA256_ALGORITHM with BCRYPT_ALG_HANDLE_HMAC_FLAG gives a keyed hash).
// - "BCryptCreateHash function (bcrypt.h)",
//   https://learn.microsoft.com/en-us/windows/win32/api/bcrypt/nf-bcrypt-bcryptcreatehash
//   (the key is the secret; with no hash-object buffer, Windows 7 and later allocate it).
// - "BCryptHashData" and "BCryptFinishHash" (bcrypt.h): the output size must be the hash's,
//   32 bytes. The classic sequence is used instead of BCryptHash and the algorithm
//   pseudo-handles, which need Windows 10.
// bcrypt.h needs the types windows.h declares.
#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <limits>

#include "platform/hmac_sha256.h"
#include "platform/unique_handle.h"

namespace tavrel::platform {
namespace {

struct AlgorithmTraits {
    using value_type = BCRYPT_ALG_HANDLE;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type handle) noexcept { BCryptCloseAlgorithmProvider(handle, 0); }
};
using Algorithm = UniqueHandle<AlgorithmTraits>;

struct HashTraits {
    using value_type = BCRYPT_HASH_HANDLE;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type handle) noexcept { BCryptDestroyHash(handle); }
};
using Hash = UniqueHandle<HashTraits>;

std::string cng_failure(const char* step, NTSTATUS status) {
    char code[16];
    std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
    return std::string(step) + " failed with status " + code;
}

// CNG takes sizes as ULONG and non-const pointers it does not write through.
PUCHAR cng_input(std::span<const std::uint8_t> bytes) {
    return const_cast<PUCHAR>(reinterpret_cast<const UCHAR*>(bytes.data()));
}

}  // namespace

std::expected<std::optional<std::array<std::uint8_t, 32>>, std::string> system_hmac_sha256(
    std::span<const std::uint8_t> key, std::span<const std::uint8_t> message) {
    constexpr auto LARGEST = std::numeric_limits<ULONG>::max();
    if (key.size() > LARGEST || message.size() > LARGEST)
        return std::unexpected(std::string("HMAC input too large"));
    Algorithm algorithm;
    NTSTATUS status = BCryptOpenAlgorithmProvider(algorithm.replace(), BCRYPT_SHA256_ALGORITHM,
                                                  nullptr, BCRYPT_ALG_HANDLE_HMAC_FLAG);
    if (!BCRYPT_SUCCESS(status))
        return std::unexpected(cng_failure("BCryptOpenAlgorithmProvider", status));
    Hash hash;
    status = BCryptCreateHash(algorithm.get(), hash.replace(), nullptr, 0, cng_input(key),
                              static_cast<ULONG>(key.size()), 0);
    if (!BCRYPT_SUCCESS(status))
        return std::unexpected(cng_failure("BCryptCreateHash", status));
    status = BCryptHashData(hash.get(), cng_input(message), static_cast<ULONG>(message.size()), 0);
    if (!BCRYPT_SUCCESS(status))
        return std::unexpected(cng_failure("BCryptHashData", status));
    std::array<std::uint8_t, 32> digest{};
    status = BCryptFinishHash(hash.get(), digest.data(), static_cast<ULONG>(digest.size()), 0);
    if (!BCRYPT_SUCCESS(status))
        return std::unexpected(cng_failure("BCryptFinishHash", status));
    return digest;
}

}  // namespace tavrel::platform
