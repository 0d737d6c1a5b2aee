#include <gtest/gtest.h>

#include <string>

#include "base64/base64.h"
#include "support/print_requests.h"

namespace tavrel {
namespace {

std::string decoded_text(std::string_view base64) {
    const auto bytes = decode_base64(base64);
    if (!bytes)
        return "error: " + bytes.error();
    return std::string(bytes->begin(), bytes->end());
}

struct DecodeCase {
    std::string base64;
    std::string decoded;  // "error: {message}" for a failure
};

TEST(Base64, DecodesBothAlphabetsWhitespaceAndOptionalPadding) {
    const DecodeCase cases[] = {
        {"", ""},
        {"TWFu", "Man"},
        {"TWE=", "Ma"},
        {"TWE", "Ma"},
        {"TQ", "M"},
        {"TQ==", "M"},
        {"T", ""},
        {"====", ""},
        {"TWFuZ", "Man"},  // leftover bits of an incomplete group are dropped
        {"TR==", "M"},     // non-zero leftover bits are no error
        {"TQ==TWFu", "M"},
        {"TQ=*!\xFF", "M"},  // nothing after '=' is read
        {"+/+/", "\xFB\xFF\xBF"},
        {"-_-_", "\xFB\xFF\xBF"},
        {"+_-/", "\xFB\xFF\xBF"},
        {" T W\tF u\r\n", "Man"},
        {"TW\r\nFu", "Man"},
        {"AAECAwQFBgcICQoLDA0ODxAREhMUFRYXGBkaGxwdHh8=",
         std::string("\x00\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10\x11"
                     "\x12\x13\x14\x15\x16\x17\x18\x19\x1a\x1b\x1c\x1d\x1e\x1f",
                     32)},
        {"SGVsbG8sIHdvcmxkIQ", "Hello, world!"},
        {"SGVs bG8s\nIHdv cmxk IQ==", "Hello, world!"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded_text(c.base64), c.decoded) << testing::PrintToString(c.base64);
}

TEST(Base64, ReportsTheFirstInvalidByteAsLatin1WithItsBytePosition) {
    const DecodeCase cases[] = {
        {"TWFuTWFu*", "error: Invalid base64 character '*' at position 8."},
        {"TW\r\nFu*", "error: Invalid base64 character '*' at position 6."},
        {"TWFu\x0b", "error: Invalid base64 character '\x0b' at position 4."},
        {"TWFu\x0c", "error: Invalid base64 character '\x0c' at position 4."},
        {"T.Fu", "error: Invalid base64 character '.' at position 1."},
        {"TWF\xC3\xA9", "error: Invalid base64 character '\xC3\x83' at position 3."},
        {"\xFF", "error: Invalid base64 character '\xC3\xBF' at position 0."},
        {std::string("TW\0u", 4),
         "error: Invalid base64 character '" + std::string(1, '\0') + "' at position 2."},
        {"*TQ==", "error: Invalid base64 character '*' at position 0."},
        {"TQ*==", "error: Invalid base64 character '*' at position 2."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(decoded_text(c.base64), c.decoded) << testing::PrintToString(c.base64);
}

// Every byte value through lines of 76 characters with CR LF, as mail-style encoders write them;
// the grouped fast path and the byte-at-a-time path must agree at every alignment.
TEST(Base64, DecodesLongWrappedTextAtEveryAlignment) {
    std::string original;
    for (int i = 0; i < 3000; ++i)
        original.push_back(static_cast<char>((i * 37 + i / 256) & 0xFF));
    const std::string encoded = test::base64_of(original);
    for (std::size_t lead = 0; lead < 5; ++lead) {
        std::string wrapped(lead, ' ');
        for (std::size_t i = 0; i < encoded.size(); ++i) {
            if (i > 0 && i % 76 == 0)
                wrapped += "\r\n";
            wrapped.push_back(encoded[i]);
        }
        const auto bytes = decode_base64(wrapped);
        ASSERT_TRUE(bytes) << bytes.error();
        EXPECT_EQ(std::string(bytes->begin(), bytes->end()), original) << "lead " << lead;
        EXPECT_LE(bytes->size(), wrapped.size() / 4 * 3 + 3);
    }
}

}  // namespace
}  // namespace tavrel
