#include <gtest/gtest.h>

#include "json/json_text.h"
#include "text/decimal.h"
#include "text/excerpt.h"
#include "text/log_escape.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

TEST(Excerpt, CutsAtACharacterBoundaryAndSaysHowMuchIsLeftOut) {
    const std::string e = "\xC3\xA9";  // two bytes
    const struct {
        std::string text;
        std::size_t max;
        std::string expected;
    } cases[] = {
        {"", 4, ""},
        {"abcd", 4, "abcd"},
        {"abcde", 4, "abcd[... 1 more bytes]"},
        {"abc" + e, 4, "abc[... 2 more bytes]"},
        {e + e + e, 4, e + e + "[... 2 more bytes]"},
        {"\xE2\x80\xA8xyz", 2, "[... 6 more bytes]"},
        {std::string(5000, 'x'), EXCERPT_BYTES,
         std::string(EXCERPT_BYTES, 'x') + "[... 4800 more bytes]"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(excerpt(c.text, c.max), c.expected) << c.text;
    }
    EXPECT_EQ(excerpt(std::string(EXCERPT_BYTES, 'y')), std::string(EXCERPT_BYTES, 'y'));
}

TEST(Utf8, LossyDecodingReplacesEachMaximalInvalidSubpart) {
    struct Case {
        std::string input;
        std::string expected;
    };
    const std::string R = "\xEF\xBF\xBD";
    const Case cases[] = {
        {"plain", "plain"},
        {"caf\xC3\xA9", "caf\xC3\xA9"},
        {"\xFF", R},
        {"a\x80z", "a" + R + "z"},
        {"\xE2\x82", R},  // truncated sequence is one replacement
        {"\xE2\x82"
         "A",
         R + "A"},
        {"\xED\xA0\x80", R + R + R},               // encoded surrogate
        {"\xC0\xAF", R + R},                       // overlong
        {"\xF4\x90\x80\x80", R + R + R + R},       // above U+10FFFF
        {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},  // 4-byte emoji stays
    };
    for (const auto& c : cases) {
        EXPECT_EQ(decode_utf8_lossy(c.input), c.expected) << testing::PrintToString(c.input);
        EXPECT_EQ(is_valid_utf8(c.input), c.input == c.expected);
    }
}

TEST(Utf8, TrimAndSplitUseUnicodeWhiteSpace) {
    EXPECT_EQ(trim_unicode_space(" \t\u3000x y\u00a0\r\n"), "x y");
    EXPECT_EQ(trim_unicode_space("\u2003"), "");
    EXPECT_EQ(trim_unicode_space("\xC3\xA9"), "\xC3\xA9");  // é is not space despite its byte A9
    const auto pieces = split_at_unicode_space("GET\t/health \u2028HTTP/1.1\r\n");
    ASSERT_EQ(pieces.size(), 3u);
    EXPECT_EQ(pieces[0], "GET");
    EXPECT_EQ(pieces[1], "/health");
    EXPECT_EQ(pieces[2], "HTTP/1.1");
    EXPECT_TRUE(split_at_unicode_space("  \r\n").empty());
}

TEST(Decimal, AcceptsOnlyPlusAndDigitsWithoutOverflow) {
    EXPECT_EQ(parse_decimal_u64("+12"), 12u);
    EXPECT_EQ(parse_decimal_u64("007"), 7u);
    EXPECT_EQ(parse_decimal_u64("18446744073709551615"), 18446744073709551615u);
    for (const char* bad : {"", "+", "-5", " 1", "1 ", "1e3", "18446744073709551616", "++1"}) {
        EXPECT_FALSE(parse_decimal_u64(bad).has_value()) << bad;
    }
    EXPECT_EQ(parse_decimal_u16("65535"), 65535);
    EXPECT_FALSE(parse_decimal_u16("65536").has_value());
}

TEST(JsonEscape, EscapesQuotesBackslashesAndControlCharacters) {
    EXPECT_EQ(json_escape(""), "");
    EXPECT_EQ(json_escape("say \"hi\" \\ there"), "say \\\"hi\\\" \\\\ there");
    EXPECT_EQ(json_escape("a\tb\nc\rd"), "a\\tb\\nc\\rd");
    EXPECT_EQ(json_escape(std::string("\x1f\x1b\b\f\x00", 5)),
              "\\u001f\\u001b\\u0008\\u000c\\u0000");
    EXPECT_EQ(json_escape("/\x7f\xC3\xA9"), "/\x7f\xC3\xA9");
}

TEST(LogEscape, ClientTextIsEscapedToOneLine) {
    const std::pair<std::string, std::string> cases[] = {
        {"Kitchen printer", "Kitchen printer"},
        {"caf\xC3\xA9 \xE2\x80\x94 \\ \"quoted\"", "caf\xC3\xA9 \xE2\x80\x94 \\ \"quoted\""},
        {"a\nb\rc\td", "a\\nb\\rc\\td"},
        {"fake\n[2025-01-01 00:00:00] printed 1 bytes",
         "fake\\n[2025-01-01 00:00:00] printed 1 bytes"},
        {"\x1b[31mred\x1b[0m", "\\x1b[31mred\\x1b[0m"},
        {std::string("nul\0del\x7f", 8), "nul\\x00del\\x7f"},
        {"csi\xC2\x9B"
         "2J",
         "csi\\u009b2J"},
        {"\xC2\xA0nbsp", "\xC2\xA0nbsp"},
        // Line and paragraph separators, and the bidirectional controls.
        {"a\xE2\x80\xA8[2025-01-01 00:00:00] printed", "a\\u2028[2025-01-01 00:00:00] printed"},
        {"\xE2\x80\xA9", "\\u2029"},
        {"\xE2\x80\x8E\xE2\x80\x8F", "\\u200e\\u200f"},
        {"\xE2\x80\xAA\xE2\x80\xAB\xE2\x80\xAC\xE2\x80\xAD\xE2\x80\xAEtxt.exe",
         "\\u202a\\u202b\\u202c\\u202d\\u202etxt.exe"},
        {"\xE2\x81\xA6\xE2\x81\xA7\xE2\x81\xA8\xE2\x81\xA9", "\\u2066\\u2067\\u2068\\u2069"},
        // Their neighbours stay as they are: zero width joiner, ellipsis, narrow no-break space,
        // word joiner, invisible separator, and an E2 byte that starts no valid sequence.
        {"\xE2\x80\x8D\xE2\x80\xA6\xE2\x80\xAF\xE2\x81\xA0\xE2\x81\xA3",
         "\xE2\x80\x8D\xE2\x80\xA6\xE2\x80\xAF\xE2\x81\xA0\xE2\x81\xA3"},
        {"\xE2\x80", "\xE2\x80"},
        {"\xC2", "\xC2"},
        {"", ""},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(log_escape(text), escaped) << text;
    }
}

}  // namespace
}  // namespace tavrel
