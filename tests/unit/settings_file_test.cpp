#include <gtest/gtest.h>

#include <map>

#include "options/options.h"
#include "settings/settings_file.h"
#include "settings/user_settings.h"

namespace tavrel {
namespace {

struct GoodCase {
    const char* name;
    std::string text;
    SettingsValues expected;
};

void PrintTo(const GoodCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsFileReads : public ::testing::TestWithParam<GoodCase> {};

TEST_P(SettingsFileReads, TheValuesItHolds) {
    const auto values = parse_settings_text(GetParam().text);
    ASSERT_TRUE(values) << values.error();
    EXPECT_EQ(*values, GetParam().expected);
}

SettingsValues every_key() {
    SettingsValues v;
    v.port = 8080;
    v.port_count = 250;
    v.token = "s3cret # not a comment";
    v.origins = std::vector<std::string>{"https://kasse.example", "http://[::1]:81"};
    v.log_file = "C:\\Logs\\agent log.txt";
    v.log_max_bytes = 5000;
    v.journal_file = "/var/tmp/j.journal";
    return v;
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileReads,
    ::testing::Values(
        GoodCase{"empty", "", {}},
        GoodCase{"comments_and_blank_lines", "# a comment\n\n   \n\t# indented comment\n", {}},
        GoodCase{"every_key",
                 "port = 8080\nport-count=250\ntoken =   s3cret # not a comment  \n"
                 "origins = https://kasse.example , ,http://[::1]:81\n"
                 "log = C:\\Logs\\agent log.txt\nlog-max-bytes = +5000\n"
                 "journal = /var/tmp/j.journal",
                 every_key()},
        GoodCase{"byte_order_mark_and_crlf", "\xEF\xBB\xBFport = 9000\r\ntoken = t\r\n",
                 SettingsValues{.port = 9000, .token = "t"}},
        GoodCase{"empty_token_and_origins_mean_none", "token =\norigins = \n",
                 SettingsValues{.token = "", .origins = std::vector<std::string>{}}},
        GoodCase{"an_equals_sign_in_a_value", "token = a=b==\n", SettingsValues{.token = "a=b=="}},
        GoodCase{"unicode_path", "log = /home/j\xC3\xBCrgen/agent.log\n",
                 SettingsValues{.log_file = "/home/j\xC3\xBCrgen/agent.log"}}));

struct BadCase {
    const char* name;
    std::string text;
    std::string error;
};

void PrintTo(const BadCase& c, std::ostream* os) {
    *os << c.name;
}

class SettingsFileRefuses : public ::testing::TestWithParam<BadCase> {};

TEST_P(SettingsFileRefuses, WithTheLineAndTheReason) {
    const auto values = parse_settings_text(GetParam().text);
    ASSERT_FALSE(values) << GetParam().name;
    EXPECT_EQ(values.error(), GetParam().error);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, SettingsFileRefuses,
    ::testing::Values(
        BadCase{"unknown_key", "# c\nprot = 8080\n",
                "line 2: unknown setting \"prot\" (known: port, port-count, token, origins, log, "
                "log-max-bytes, journal)"},
        BadCase{"option_spelling", "--port = 8080\n",
                "line 1: unknown setting \"--port\" (known: port, port-count, token, origins, "
                "log, log-max-bytes, journal)"},
        BadCase{"keys_are_case_sensitive", "Port = 8080\n",
                "line 1: unknown setting \"Port\" (known: port, port-count, token, origins, log, "
                "log-max-bytes, journal)"},
        BadCase{"no_equals_sign", "port 8080\n",
                "line 1: not a setting: write key = value, or # before a comment"},
        BadCase{"duplicate", "port = 1\ntoken = a\n\nport = 2\n",
                "line 4: port is set twice (first on line 1)"},
        BadCase{"port_zero", "port = 0\n", "line 1: port \"0\" is not a number from 1 to 65535"},
        BadCase{"port_too_large", "port = 65536\n",
                "line 1: port \"65536\" is not a number from 1 to 65535"},
        BadCase{"port_word", "port = eighty\n",
                "line 1: port \"eighty\" is not a number from 1 to 65535"},
        BadCase{"port_empty", "port =\n", "line 1: port \"\" is not a number from 1 to 65535"},
        BadCase{"port_count_too_large", "port-count = 1001\n",
                "line 1: port-count \"1001\" is not a number from 1 to 1000"},
        BadCase{"log_max_bytes_suffix", "log-max-bytes = 10k\n",
                "line 1: log-max-bytes \"10k\" is not a number from 1 to 18446744073709551615"},
        BadCase{"empty_log", "log =   \n", "line 1: log names no file"},
        BadCase{"empty_journal", "journal=\n", "line 1: journal names no file"},
        BadCase{"control_character", "token = a\x01b\n", "line 1: holds a control character"},
        BadCase{"tab_inside_a_value", "token = a\tb\n", "line 1: holds a control character"},
        BadCase{"bare_carriage_return", "token = a\rb\n", "line 1: holds a control character"},
        BadCase{"not_utf8", "port = 1\nlog = \xFF\xFE\n", "line 2: not UTF-8 text"},
        BadCase{"long_line", "token = " + std::string(MAX_SETTINGS_LINE_BYTES, 'x') + "\n",
                "line 1: longer than 4096 bytes"},
        BadCase{"large_file", std::string(MAX_SETTINGS_FILE_BYTES + 1, '\n'),
                "larger than 65536 bytes: not a settings file"}));

TEST(SettingsFile, WhatIsWrittenReadsBackTheSame) {
    const SettingsValues values = every_key();
    const std::string text = settings_text(values, "# heading\n# second line");
    EXPECT_TRUE(text.starts_with("# heading\n# second line\nport = 8080\n")) << text;
    const auto read_back = parse_settings_text(text);
    ASSERT_TRUE(read_back) << read_back.error();
    EXPECT_EQ(*read_back, values);
    const auto nothing = parse_settings_text(settings_text(SettingsValues{}, ""));
    ASSERT_TRUE(nothing);
    EXPECT_EQ(*nothing, SettingsValues{});
}

// A file at the line limit may say, in its own spelling, what the written form cannot hold in one
// line ("origins=a,b" becomes "origins = a, b").
TEST(SettingsFile, WrittenLinesBeyondTheLimitAreToldApart) {
    std::string value = "https://a.example";
    while (value.size() < MAX_SETTINGS_LINE_BYTES - 20)
        value += ",https://a.example";
    const auto read = parse_settings_text("origins=" + value + "\n");
    ASSERT_TRUE(read) << read.error();
    const std::string written = settings_text(*read, "");
    EXPECT_FALSE(settings_lines_fit(written)) << written.size();
    EXPECT_TRUE(settings_lines_fit(settings_text(every_key(), "# heading")));
    EXPECT_TRUE(settings_lines_fit(std::string(MAX_SETTINGS_LINE_BYTES, 'x') + "\n"));
    EXPECT_FALSE(settings_lines_fit("a\n" + std::string(MAX_SETTINGS_LINE_BYTES + 1, 'x')));
}

AgentOptions options_with_environment(const std::vector<std::string>& args,
                                      const std::map<std::string, std::string>& env = {}) {
    return parse_options(args, [&env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        return it == env.end() ? std::nullopt : std::optional(it->second);
    });
}

// The command line and the environment win over the file key by key; the file fills the rest.
TEST(SettingsFile, FillsOnlyWhatTheCommandLineAndEnvironmentLeaveOpen) {
    const SettingsValues file = every_key();

    AgentOptions nothing_given = options_with_environment({});
    apply_settings(nothing_given, file);
    EXPECT_EQ(nothing_given.port, 8080);
    EXPECT_EQ(nothing_given.port_count, 250);
    EXPECT_EQ(nothing_given.token, "s3cret # not a comment");
    EXPECT_EQ(nothing_given.extra_origins, *file.origins);
    EXPECT_EQ(nothing_given.log_file, file.log_file);
    EXPECT_EQ(nothing_given.log_max_bytes, 5000u);
    EXPECT_EQ(nothing_given.journal_file, file.journal_file);

    AgentOptions given = options_with_environment(
        {"--port", "9100", "--token", "", "--allow-origin", "https://x.example", "--log",
         "mine.log", "--journal", "mine.journal", "--log-max-bytes", "77", "--port-count", "3"});
    apply_settings(given, file);
    EXPECT_EQ(given.port, 9100);
    EXPECT_EQ(given.port_count, 3);
    EXPECT_EQ(given.token, "");  // an empty --token is a choice, not a gap
    EXPECT_EQ(given.extra_origins, std::vector<std::string>{"https://x.example"});
    EXPECT_EQ(given.log_file, "mine.log");
    EXPECT_EQ(given.log_max_bytes, 77u);
    EXPECT_EQ(given.journal_file, "mine.journal");

    AgentOptions from_environment =
        options_with_environment({}, {{"TAVREL_PRINT_AGENT_TOKEN", "env"},
                                      {"TAVREL_PRINT_AGENT_ORIGINS", "https://e.example"},
                                      {"TAVREL_PRINT_AGENT_PORT", "7000"}});
    apply_settings(from_environment, file);
    EXPECT_EQ(from_environment.token, "env");
    EXPECT_EQ(from_environment.extra_origins, std::vector<std::string>{"https://e.example"});
    EXPECT_EQ(from_environment.port, 7000);
    EXPECT_EQ(from_environment.port_count, 250);

    // A value the command line refuses gives nothing, so the file's value stands.
    AgentOptions refused =
        options_with_environment({"--port", "0", "--allow-origin", "  ", "--log", " "},
                                 {{"TAVREL_PRINT_AGENT_ORIGINS", " , "}});
    apply_settings(refused, file);
    EXPECT_EQ(refused.port, 8080);
    EXPECT_EQ(refused.extra_origins, *file.origins);
    EXPECT_EQ(refused.log_file, file.log_file);
}

TEST(SettingsFile, AnInstallKeepsTheValuesThatAreNotDefaults) {
    AgentOptions options = options_with_environment({"--token", "t", "--log", "a.log"});
    SettingsValues expected;
    expected.token = "t";
    expected.log_file = "a.log";
    EXPECT_EQ(installed_settings(options), expected);
    options.port = 18000;
    options.extra_origins = {"https://o.example"};
    options.journal_file = "j";
    expected.port = 18000;
    expected.origins = options.extra_origins;
    expected.journal_file = "j";
    EXPECT_EQ(installed_settings(options), expected);
}

}  // namespace
}  // namespace tavrel
