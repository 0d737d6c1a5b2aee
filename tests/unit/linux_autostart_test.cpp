#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autostart/desktop_entry.h"
#include "autostart/systemd_unit.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

std::string unit_fixture(const std::string& name) {
    return read_file(std::string(TAVREL_FIXTURE_DIR) + "/" + name);
}

// Paths with spaces, an apostrophe and a non-ASCII letter; a token with every character that
// either format treats specially. (systemd refuses an executable path holding a quote or a
// backslash, so the apostrophe is in the log path.)
const std::string SERVICE_EXE = "/home/kassa eins/J\u00fcrgen tools/tavrel-print-agent";
const std::vector<std::string> SERVICE_ARGUMENTS = {
    "--hidden",        "--token", "a\"b$c%d`e\\f", "--log", "/home/kassa eins/it's/print-agent.log",
    "--log-max-bytes", "1048576", "--installed"};

TEST(SystemdUnit, MatchesTheFixtureByteForByte) {
    EXPECT_EQ(systemd_unit_text(SERVICE_EXE, SERVICE_ARGUMENTS),
              unit_fixture("tavrel-print-agent.service"));
}

TEST(SystemdUnit, QuotesWhatSystemdWouldOtherwiseChange) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"plain", "\"plain\""},
        {"two words", "\"two words\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\x", "\"C:\\\\x\""},
        {"100%", "\"100%%\""},
        {"%h/log", "\"%%h/log\""},
        {"$HOME", "\"$$HOME\""},
        {"it's", "\"it's\""},
        {"J\u00fcrgen", "\"J\u00fcrgen\""},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(systemd_quote_argument(text), quoted) << text;
    }
}

TEST(DesktopEntry, MatchesTheFixtureByteForByte) {
    EXPECT_EQ(desktop_entry_text(SERVICE_EXE, SERVICE_ARGUMENTS),
              unit_fixture("tavrel-print-agent.desktop"));
}

TEST(DesktopEntry, QuotesExecArgumentsAndThenEscapesTheString) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"two words", "\"two words\""},
        {"a\"b", "\"a\\\\\"b\""},
        {"`cmd`", "\"\\\\`cmd\\\\`\""},
        {"$HOME", "\"\\\\$HOME\""},
        {"a\\b", "\"a\\\\\\\\b\""},  // one backslash is four in the file
        {"50%", "\"50%%\""},
        {"it's", "\"it's\""},
        {"J\u00fcrgen", "\"J\u00fcrgen\""},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(desktop_exec_argument(text), quoted) << text;
    }
}

}  // namespace
}  // namespace tavrel::test
