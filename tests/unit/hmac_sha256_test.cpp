// SHA-256 and HMAC-SHA256 against published test vectors: the hash against FIPS 180-2's examples,
// the keyed hash (the system's where it has one, and the project's own) against RFC 4231.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hmac_sha256.h"
#include "crypto/sha256.h"

namespace tavrel {
namespace {

std::vector<std::uint8_t> text_bytes(std::string_view text) {
    return {text.begin(), text.end()};
}

std::vector<std::uint8_t> repeated_byte(std::uint8_t byte, std::size_t count) {
    return std::vector<std::uint8_t>(count, byte);
}

TEST(Sha256, PublishedExamples) {
    struct Case {
        std::vector<std::uint8_t> message;
        std::string digest;
    };
    const Case cases[] = {
        {{}, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {text_bytes("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {text_bytes("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {repeated_byte('a', 1000000),
         "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(to_hex(sha256(c.message)), c.digest) << c.message.size() << " bytes";
}

TEST(Sha256, FedInPiecesIsTheSameAsAtOnce) {
    // Every split of messages around the block and padding boundaries.
    for (const std::size_t length : {55u, 56u, 63u, 64u, 65u, 119u, 120u, 200u}) {
        std::vector<std::uint8_t> message(length);
        for (std::size_t i = 0; i < length; ++i)
            message[i] = static_cast<std::uint8_t>(i * 7 + 3);
        const Sha256Digest whole = sha256(message);
        for (std::size_t split = 0; split <= length; ++split) {
            Sha256 hasher;
            hasher.update(std::span(message).first(split));
            hasher.update(std::span(message).subspan(split));
            ASSERT_EQ(hasher.finish(), whole) << length << " bytes split at " << split;
        }
    }
}

struct HmacCase {
    const char* name;
    std::vector<std::uint8_t> key;
    std::vector<std::uint8_t> data;
    std::string mac;
};

// RFC 4231, section 4: cases 1 to 4, 6 and 7 (case 5 checks a truncated output).
std::vector<HmacCase> rfc_4231_cases() {
    std::vector<std::uint8_t> counting;
    for (std::uint8_t b = 0x01; b <= 0x19; ++b)
        counting.push_back(b);
    return {
        {"case 1", repeated_byte(0x0b, 20), text_bytes("Hi There"),
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7"},
        {"case 2", text_bytes("Jefe"), text_bytes("what do ya want for nothing?"),
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"},
        {"case 3", repeated_byte(0xaa, 20), repeated_byte(0xdd, 50),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe"},
        {"case 4", counting, repeated_byte(0xcd, 50),
         "82558a389a443c0ea4cc819899f2083a85f0faa3e578f8077a2e3ff46729665b"},
        {"case 6", repeated_byte(0xaa, 131),
         text_bytes("Test Using Larger Than Block-Size Key - Hash Key First"),
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54"},
        {"case 7", repeated_byte(0xaa, 131),
         text_bytes(
             "This is a test using a larger than block-size key and a larger than block-size "
             "data. The key needs to be hashed before being used by the HMAC algorithm."),
         "9b09ffa71b942fcb27635fbcd5b0e944bfdc63644f0713938a7f51535c3a35e2"},
    };
}

TEST(HmacSha256, Rfc4231TestCases) {
    for (const auto& c : rfc_4231_cases()) {
        const auto mac = hmac_sha256(c.key, c.data);
        ASSERT_TRUE(mac) << c.name << ": " << mac.error();
        EXPECT_EQ(to_hex(*mac), c.mac) << c.name;
        // The project's own, which serves where the system has none, whichever this build uses.
        EXPECT_EQ(to_hex(portable_hmac_sha256(c.key, c.data)), c.mac) << c.name << " (portable)";
    }
}

TEST(HmacSha256, TextArgumentsAreTheirBytes) {
    const auto mac = hmac_sha256(std::string_view("Jefe"), "what do ya want for nothing?");
    ASSERT_TRUE(mac) << mac.error();
    EXPECT_EQ(to_hex(*mac), "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
    // An empty key and message are allowed (a page may send an empty challenge).
    const auto empty = hmac_sha256(std::string_view(), std::string_view());
    ASSERT_TRUE(empty) << empty.error();
    EXPECT_EQ(to_hex(*empty), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

TEST(HmacSha256, HexAndConstantTimeComparison) {
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>{}), "");
    EXPECT_EQ(to_hex(std::vector<std::uint8_t>{0x00, 0x0f, 0xa0, 0xff}), "000fa0ff");
    const std::vector<std::uint8_t> a = {1, 2, 3, 4};
    struct Case {
        std::vector<std::uint8_t> other;
        bool equal;
    };
    const Case cases[] = {
        {{1, 2, 3, 4}, true}, {{1, 2, 3, 5}, false},    {{0, 2, 3, 4}, false},
        {{1, 2, 3}, false},   {{1, 2, 3, 4, 0}, false}, {{}, false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(equal_in_constant_time(a, c.other), c.equal) << to_hex(c.other);
    EXPECT_TRUE(equal_in_constant_time(std::vector<std::uint8_t>{}, std::vector<std::uint8_t>{}));
}

}  // namespace
}  // namespace tavrel
