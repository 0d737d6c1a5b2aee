#include <gtest/gtest.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>

#include "json/json_reader.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

const std::string REPLACEMENT = "\xEF\xBF\xBD";

std::string error_of(std::string_view text) {
    const auto parsed = parse_json(text);
    return parsed ? "(parsed)" : parsed.error();
}

struct ErrorCase {
    std::string text;
    std::string message;
};

TEST(JsonReader, ReportsEachFaultWithItsMessageAndCharacterPosition) {
    const ErrorCase cases[] = {
        {"", "Unexpected end of input."},
        {" \t\r\n", "Unexpected end of input."},
        {"[", "Unexpected end of input."},
        {"[1,", "Unexpected end of input."},
        {"{\"a\":", "Unexpected end of input."},
        {"[1", "Expected ',' or ']' at position 2."},
        {"[1 2]", "Expected ',' or ']' at position 3."},
        {"[1,]", "Unexpected character ']' at position 3."},
        {"{", "Expected '\"' at position 1."},
        {"{\"a\":1,}", "Expected '\"' at position 7."},
        {"{a:1}", "Expected '\"' at position 1."},
        {"{\"a\" 1}", "Expected ':' at position 5."},
        {"{\"a\"", "Expected ':' at position 4."},
        {"{\"a\":1 \"b\":2}", "Expected ',' or '}' at position 7."},
        {"{\"a\":1", "Expected ',' or '}' at position 6."},
        {"{\"a\":1]", "Expected ',' or '}' at position 6."},
        {"1 2", "Unexpected trailing content at position 2."},
        {"{} \n x", "Unexpected trailing content at position 5."},
        {"truex", "Unexpected trailing content at position 4."},
        {"[truex]", "Expected ',' or ']' at position 5."},
        {"nul", "Invalid literal at position 3 (expected \"null\")."},
        {"trUe", "Invalid literal at position 2 (expected \"true\")."},
        {"[falsy]", "Invalid literal at position 5 (expected \"false\")."},
        {"-", "Invalid number \"-\"."},
        {"1e", "Invalid number \"1e\"."},
        {"1-2", "Invalid number \"1-2\"."},
        {"[1.2.3]", "Invalid number \"1.2.3\"."},
        {"--1", "Invalid number \"--1\"."},
        {"-.", "Invalid number \"-.\"."},
        {"1e+", "Invalid number \"1e+\"."},
        {"-e5", "Invalid number \"-e5\"."},
        {"+1", "Unexpected character '+' at position 0."},
        {".5", "Unexpected character '.' at position 0."},
        {"\f1", "Unexpected character '\f' at position 0."},
        {"[\x01]", "Unexpected character '\x01' at position 1."},
        {"\xEF\xBB\xBF{}", "Unexpected character '\xEF\xBB\xBF' at position 0."},
        {"\xC2\xA0"
         "1",
         "Unexpected character '\xC2\xA0' at position 0."},
        {"\"abc", "Unterminated string."},
        {"\"", "Unterminated string."},
        {"\"a\\n", "Unterminated string."},
        {"\"\\uD83D", "Unterminated string."},
        {"\"ab\\", "Unterminated escape sequence."},
        {"\"\\x\"", "Invalid escape '\\x'."},
        {"\"\\U0041\"", "Invalid escape '\\U'."},
        {"\"\\\xC3\xA9\"", "Invalid escape '\\\xC3\xA9'."},
        {"\"\\u12", "Truncated \\u escape."},
        {"\"\\uD83D\\uDE0", "Truncated \\u escape."},
        {"\"\\u12G4\"", "Invalid hex digit 'G' in a \\u escape."},
        {"\"\\u12\"", "Invalid hex digit '\"' in a \\u escape."},
        {"\"\\uDC00\"", "Invalid \\u escape DC00."},
        {"\"\\udfff\"", "Invalid \\u escape DFFF."},
        {"\"\\uD83D\\uD83D\\uDE00\"", "Invalid \\u escape DE00."},
        {"\"\\uD83D\\n\"", "Expected 'u' at position 8."},
        {"\"\\uD83D\\", "Expected 'u' at position 8."},
        {"\"\\uD83D\\uXXXX\"", "Invalid hex digit 'X' in a \\u escape."},
        // Positions count characters; an invalid UTF-8 sequence is one character shown as U+FFFD.
        {"\"\xC3\xA9\" x", "Unexpected trailing content at position 4."},
        {"\"\xF0\x9F\x98\x80\" x", "Unexpected trailing content at position 4."},
        {"\"\xFF\xFE\" x", "Unexpected trailing content at position 5."},
        {"\"\xE2\x82\" x", "Unexpected trailing content at position 4."},
        {"\"\xED\xA0\x80\" x", "Unexpected trailing content at position 6."},
        {"[\xFF]", "Unexpected character '" + REPLACEMENT + "' at position 1."},
        {"[\"\xC3\xA9\", tru]", "Invalid literal at position 9 (expected \"true\")."},
        {"{\"\xE2\x82\xAC\":1,\"k\"}", "Expected ':' at position 10."},
        {"\"\\\xFF\"", "Invalid escape '\\" + REPLACEMENT + "'."},
        {"\"\\u00\xE2\x82\xAC\"", "Invalid hex digit '\xE2\x82\xAC' in a \\u escape."},
    };
    for (const auto& c : cases)
        EXPECT_EQ(error_of(c.text), c.message) << testing::PrintToString(c.text);
}

struct NumberCase {
    std::string text;
    double value;
};

TEST(JsonReader, NumbersFollowTheLenientGrammarAndRoundCorrectly) {
    const double inf = std::numeric_limits<double>::infinity();
    const NumberCase cases[] = {
        {"0", 0.0},
        {"007", 7.0},
        {"1.", 1.0},
        {"-.5", -0.5},
        {"1E+05", 100000.0},
        {"1e-2", 0.01},
        {"0.1", 0.1},
        {"-12.5e1", -125.0},
        {"123456789012345678901234567890", 123456789012345678901234567890.0},
        {"2.2250738585072011e-308", 2.2250738585072011e-308},
        {"9007199254740993", 9007199254740992.0},  // halfway, rounds to even
        {"4.9e-324", std::numeric_limits<double>::denorm_min()},
        {"1.7976931348623157e308", std::numeric_limits<double>::max()},
        {"1e400", inf},
        {"-1e400", -inf},
        {"10000e305", inf},
        {"0.000001e310", 1e304},
        {"1e99999999999999999999999", inf},
        {"1e-400", 0.0},
        {"0.0001e-320", 0.0},
        {"1e-99999999999999999999999", 0.0},
        {"0e99999", 0.0},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed) << c.text << ": " << parsed.error();
        ASSERT_EQ(parsed->kind(), JsonKind::Number) << c.text;
        EXPECT_EQ(parsed->number(), c.value) << c.text;
        EXPECT_EQ(std::signbit(parsed->number()), std::signbit(c.value)) << c.text;
    }
    for (const char* negative_zero : {"-0", "-0.0", "-1e-400", "-0e5"}) {
        const auto parsed = parse_json(negative_zero);
        ASSERT_TRUE(parsed) << negative_zero;
        EXPECT_EQ(parsed->number(), 0.0) << negative_zero;
        EXPECT_TRUE(std::signbit(parsed->number())) << negative_zero;
    }
}

struct StringCase {
    std::string text;
    std::string value;
};

TEST(JsonReader, StringsUnescapeAndKeepRawControlsAndInvalidBytesAsReplacement) {
    const StringCase cases[] = {
        {R"("")", ""},
        {R"("plain text")", "plain text"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("a\u0041\u00e9\u20AC")", "aA\xC3\xA9\xE2\x82\xAC"},
        {R"("\u0000")", std::string(1, '\0')},
        {R"("\uD83D\uDE00")", "\xF0\x9F\x98\x80"},
        {R"("\ud83d\ude00!")", "\xF0\x9F\x98\x80!"},
        {R"("\uD83Dx")", REPLACEMENT + "x"},
        {R"("\uD83D")", REPLACEMENT},
        {R"("\uD83D\u0041")", REPLACEMENT},
        {R"("\uD83D\uD83Dx")", REPLACEMENT + "x"},  // the second unit is dropped
        {"\"tab\there\nnew line\x01\"", "tab\there\nnew line\x01"},
        {"\"caf\xC3\xA9 \xF0\x9F\x98\x80\"", "caf\xC3\xA9 \xF0\x9F\x98\x80"},
        {"\"a\xFF"
         "b\xE2\x82"
         "c\xC0\xAF\"",
         "a" + REPLACEMENT + "b" + REPLACEMENT + "c" + REPLACEMENT + REPLACEMENT},
        {"\"\xEF\xBF\xBD\"", REPLACEMENT},
        {"\"\xED\xA0\x80\"", REPLACEMENT + REPLACEMENT + REPLACEMENT},
    };
    for (const auto& c : cases) {
        const auto parsed = parse_json(c.text);
        ASSERT_TRUE(parsed) << testing::PrintToString(c.text) << ": " << parsed.error();
        EXPECT_EQ(parsed->as_string(), c.value) << testing::PrintToString(c.text);
    }
}

// The bulk scan reads eight bytes at a time; a special byte must be found at every offset.
TEST(JsonReader, StringSpecialsAreFoundAtEveryOffsetOfTheBulkScan) {
    const StringCase specials[] = {
        {"\\n", "\n"}, {"\\\"", "\""}, {"\xC3\xA9", "\xC3\xA9"}, {"\x80", REPLACEMENT}, {"", ""}};
    for (std::size_t before = 0; before < 18; ++before) {
        for (const auto& special : specials) {
            const std::string head(before, 'x');
            const std::string tail(before % 11, 'y');
            const std::string text = "\"" + head + special.text + tail + "\"";
            const auto parsed = parse_json(text);
            ASSERT_TRUE(parsed) << testing::PrintToString(text);
            EXPECT_EQ(parsed->as_string(), head + special.value + tail)
                << testing::PrintToString(text);
            const std::string as_key = "{\"" + head + special.text + tail + "\":1}";
            const auto object = parse_json(as_key);
            ASSERT_TRUE(object) << testing::PrintToString(as_key);
            EXPECT_NE(object->get(head + special.value + tail), nullptr)
                << testing::PrintToString(as_key);
        }
    }
}

TEST(JsonReader, BuildsTheTreeInDocumentOrder) {
    const auto parsed = parse_json(
        " {\"printer\": {\"ip\": \"10.0.0.5\", \"port\": 9100}, \"data\": [27, 64, true, null, "
        "[], {}, \"x\"], \"docName\": \"R1\", \"docName\": \"second\", \"\\u0061b\": false} ");
    ASSERT_TRUE(parsed) << parsed.error();
    ASSERT_EQ(parsed->kind(), JsonKind::Object);
    const auto members = parsed->members();
    ASSERT_EQ(members.size(), 5u);
    EXPECT_EQ(members[0].key, "printer");
    EXPECT_EQ(members[3].key, "docName");
    EXPECT_EQ(members[3].value.as_string(), "second");
    EXPECT_EQ(members[4].key, "ab");

    EXPECT_EQ(json_get(parsed->get("printer"), "ip")->as_string(), "10.0.0.5");
    EXPECT_EQ(json_get(parsed->get("printer"), "port")->number(), 9100.0);
    EXPECT_EQ(json_get(parsed->get("missing"), "ip"), nullptr);
    EXPECT_EQ(parsed->get("docName")->as_string(), "R1");  // the first duplicate wins
    EXPECT_EQ(parsed->get("ab")->kind(), JsonKind::Bool);
    EXPECT_FALSE(parsed->get("ab")->boolean());
    EXPECT_EQ(parsed->get("Docname"), nullptr);
    EXPECT_EQ(parsed->get("docName")->get("x"), nullptr);  // not an object

    const auto data = parsed->get("data")->elements();
    ASSERT_EQ(data.size(), 7u);
    EXPECT_EQ(data[0].number(), 27.0);
    EXPECT_EQ(data[1].number(), 64.0);
    EXPECT_TRUE(data[2].boolean());
    EXPECT_EQ(data[3].kind(), JsonKind::Null);
    EXPECT_EQ(data[4].kind(), JsonKind::Array);
    EXPECT_TRUE(data[4].elements().empty());
    EXPECT_EQ(data[5].kind(), JsonKind::Object);
    EXPECT_TRUE(data[5].members().empty());
    EXPECT_EQ(data[0].as_string(), std::nullopt);  // numbers never read as text
    EXPECT_EQ(data[6].as_string(), "x");
    EXPECT_EQ(parsed->as_string(), std::nullopt);
}

TEST(JsonReader, TopLevelMayBeAnyKind) {
    EXPECT_EQ(parse_json("null")->kind(), JsonKind::Null);
    EXPECT_TRUE(parse_json(" true ")->boolean());
    EXPECT_EQ(parse_json("\t\"s\"\r\n")->as_string(), "s");
    EXPECT_EQ(parse_json("[[[]]]")->elements()[0].elements()[0].kind(), JsonKind::Array);
}

TEST(JsonReader, MovingAValueHandsOverItsTree) {
    auto parsed = parse_json(R"({"a":[1,2,3],"b":"text that is longer than sixteen bytes"})");
    ASSERT_TRUE(parsed);
    JsonValue moved = std::move(*parsed);
    EXPECT_EQ(parsed->kind(), JsonKind::Null);
    EXPECT_EQ(moved.get("a")->elements().size(), 3u);
    JsonValue target = JsonValue::make_number(1);
    target = std::move(moved);
    EXPECT_EQ(target.get("b")->as_string(), "text that is longer than sixteen bytes");
}

std::string nested(std::size_t depth, std::string_view open, std::string_view close) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i)
        text += open;
    for (std::size_t i = 0; i < depth; ++i)
        text += close;
    return text;
}

TEST(JsonReader, NestingIsBoundedAt512Levels) {
    const auto deepest = parse_json(nested(512, "[", "]"));
    ASSERT_TRUE(deepest) << deepest.error();
    const JsonValue* inner = &*deepest;
    for (int level = 1; level < 512; ++level)
        inner = &inner->elements()[0];
    EXPECT_TRUE(inner->elements().empty());

    EXPECT_EQ(error_of(nested(513, "[", "]")), "Nesting deeper than 512 levels at position 512.");
    EXPECT_TRUE(parse_json(nested(512, "{\"k\":", "}").replace(512 * 5, 0, "1")));
    // Objects count too; the position is in characters, after a two-byte key.
    EXPECT_EQ(error_of(nested(513, "{\"\xC3\xA9\":", "}")),
              "Nesting deeper than 512 levels at position 2560.");
}

// Runs `work` on a thread with the connection threads' stack size and waits for it.
template <typename Work>
void on_connection_sized_stack(Work work) {
    std::promise<void> done;
    auto finished = done.get_future();
    const auto started = platform::start_detached_thread(
        [&] {
            work();
            done.set_value();
        },
        256 * 1024);
    ASSERT_TRUE(started) << started.error();
    finished.wait();
}

TEST(JsonReader, DeepInputFitsTheConnectionThreadStack) {
    const std::string open_brackets(4 * 1024 * 1024, '[');
    const std::string deepest = nested(512, "[", "]");
    const std::string deepest_objects = nested(512, "{\"k\":[", "]}");
    const std::string deepest_members = nested(512, "{\"k\":", "}").replace(512 * 5, 0, "1");
    std::string first_error, second;
    bool parsed_512 = false, parsed_512_members = false;
    on_connection_sized_stack([&] {
        first_error = error_of(open_brackets);
        // Parsed and released on this stack.
        parsed_512 = parse_json(deepest).has_value();
        parsed_512_members = parse_json(deepest_members).has_value();
        second = error_of(deepest_objects);
    });
    EXPECT_EQ(first_error, "Nesting deeper than 512 levels at position 512.");
    EXPECT_TRUE(parsed_512);
    EXPECT_TRUE(parsed_512_members);
    EXPECT_EQ(second, "Nesting deeper than 512 levels at position 1536.");
}

TEST(JsonReader, ValuesStayCompactForLongNumberArrays) {
    static_assert(sizeof(JsonValue) <= 16);
    std::string text = "[";
    for (int i = 0; i < 100000; ++i)
        text += (i % 2) ? "1," : "-0.5,";
    text += "255]";
    const auto parsed = parse_json(text);
    ASSERT_TRUE(parsed);
    const auto elements = parsed->elements();
    ASSERT_EQ(elements.size(), 100001u);
    EXPECT_EQ(elements[0].number(), -0.5);
    EXPECT_EQ(elements[99999].number(), 1.0);
    EXPECT_EQ(elements[100000].number(), 255.0);
}

}  // namespace
}  // namespace tavrel
