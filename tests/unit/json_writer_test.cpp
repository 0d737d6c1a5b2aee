// The JSON object writer every answer body is made with.
#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>
#include <string_view>
#include <vector>

#include "json/json_reader.h"
#include "json/json_writer.h"

namespace tavrel {
namespace {

TEST(JsonObjectWriter, MembersInCallOrderCompactAndClosed) {
    EXPECT_EQ(JsonObjectWriter().finish(), "{}");
    const std::vector<std::string> none;
    EXPECT_EQ(JsonObjectWriter()
                  .boolean("ok", true)
                  .string("transport", "tcp")
                  .number("bytes", 0)
                  .number("max", std::numeric_limits<std::uint64_t>::max())
                  .boolean("duplicate", false)
                  .null("ready")
                  .raw("printerStatus", R"({"ready":null,"reasons":[]})")
                  .strings("printers", none)
                  .finish(),
              R"({"ok":true,"transport":"tcp","bytes":0,"max":18446744073709551615,)"
              R"("duplicate":false,"ready":null,"printerStatus":{"ready":null,"reasons":[]},)"
              R"("printers":[]})");
}

TEST(JsonObjectWriter, OutsideTextIsEscapedInValuesAndLists) {
    const std::string hostile = "a\"b\\c\nd\x1b[2J\x01\xC3\xA9/\x7f";
    const std::string escaped = "a\\\"b\\\\c\\nd\\u001b[2J\\u0001\xC3\xA9/\x7f";
    const std::vector<std::string_view> printers{"Kitchen", hostile, ""};
    const std::string text =
        JsonObjectWriter().string("error", hostile).strings("printers", printers).finish();
    EXPECT_EQ(text, "{\"error\":\"" + escaped + "\",\"printers\":[\"Kitchen\",\"" + escaped +
                        "\",\"\"]}");
    // And it reads back as what went in.
    auto parsed = parse_json(text);
    ASSERT_TRUE(parsed) << parsed.error();
    EXPECT_EQ(parsed->get("error")->as_string(), hostile);
    ASSERT_EQ(parsed->get("printers")->elements().size(), 3u);
    EXPECT_EQ(parsed->get("printers")->elements()[1].as_string(), hostile);
}

TEST(JsonObjectWriter, FinishingStartsAFreshObject) {
    JsonObjectWriter writer;
    writer.boolean("ok", false).string("error", "first");
    EXPECT_EQ(writer.finish(), R"({"ok":false,"error":"first"})");
    EXPECT_EQ(writer.finish(), "{}");
    writer.number("bytes", 3);
    EXPECT_EQ(writer.finish(), R"({"bytes":3})");
}

}  // namespace
}  // namespace tavrel
