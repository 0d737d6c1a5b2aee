#include <gtest/gtest.h>

#include <map>

#include "options/options.h"

namespace tavrel {
namespace {

using Env = std::map<std::string, std::string>;

AgentOptions parse(const std::vector<std::string>& args, const Env& env = {}) {
    return parse_options(args, [&env](const char* name) -> std::optional<std::string> {
        const auto it = env.find(name);
        if (it == env.end())
            return std::nullopt;
        return it->second;
    });
}

TEST(ParseOptions, DefaultsWithNothingGiven) {
    const AgentOptions o = parse({});
    EXPECT_EQ(o.port, 17777);
    EXPECT_EQ(o.token, "");
    EXPECT_TRUE(o.extra_origins.empty());
    EXPECT_FALSE(o.log_file.has_value());
    EXPECT_EQ(o.log_max_bytes, 1048576u);
    EXPECT_FALSE(o.quiet || o.hidden || o.installed || o.install || o.uninstall || o.status ||
                 o.purge || o.startup_folder || o.no_fallback || o.list_printers || o.help ||
                 o.version || o.visible);
}

struct PortCase {
    const char* name;
    std::optional<std::string> env;
    std::vector<std::string> args;
    std::uint16_t expected;
};

void PrintTo(const PortCase& c, std::ostream* os) {
    *os << c.name;
}

class PortParsing : public ::testing::TestWithParam<PortCase> {};

TEST_P(PortParsing, GivesExpectedPort) {
    const auto& c = GetParam();
    Env env;
    if (c.env)
        env["TAVREL_PRINT_AGENT_PORT"] = *c.env;
    EXPECT_EQ(parse(c.args, env).port, c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, PortParsing,
    ::testing::Values(
        PortCase{"env_zero", "0", {}, 17777}, PortCase{"env_word", "abc", {}, 17777},
        PortCase{"env_overflow", "65536", {}, 17777}, PortCase{"env_negative", "-1", {}, 17777},
        PortCase{"env_leading_space", " 8080", {}, 17777}, PortCase{"env_plus", "+8080", {}, 8080},
        PortCase{"env_max", "65535", {}, 65535},
        PortCase{"env_then_arg_zero", "9000", {"--port", "0"}, 9000},
        PortCase{"arg_then_bad_arg", std::nullopt, {"--port", "8080", "--port", "x"}, 8080},
        PortCase{"two_valid_args", std::nullopt, {"-p", "8080", "--port", "8081"}, 8081},
        PortCase{"arg_overrides_env", "9000", {"-p", "9001"}, 9001},
        PortCase{"equals_form_ignored", std::nullopt, {"--port=8080"}, 17777},
        PortCase{"wrong_case_skips_value", std::nullopt, {"--Port", "8080"}, 17777},
        PortCase{"slash_form_ignored", std::nullopt, {"/port", "8080"}, 17777},
        PortCase{"capital_short_ignored", std::nullopt, {"-P", "8080"}, 17777},
        PortCase{"missing_value", std::nullopt, {"--port"}, 17777}),
    [](const auto& param_info) { return std::string(param_info.param.name); });

TEST(ParseOptions, PortCountFromEnvironmentAndCommandLine) {
    struct Case {
        const char* name;
        std::optional<std::string> env;
        std::vector<std::string> args;
        std::uint16_t expected;
    };
    const Case cases[] = {
        {"default", std::nullopt, {}, 100},
        {"env", "150", {}, 150},
        {"arg", std::nullopt, {"--port-count", "20"}, 20},
        {"arg_overrides_env", "150", {"--port-count", "30"}, 30},
        {"env_zero", "0", {}, 100},
        {"env_word", "many", {}, 100},
        {"arg_over_the_limit", std::nullopt, {"--port-count", "1001"}, 100},
        {"arg_at_the_limit", std::nullopt, {"--port-count", "1000"}, 1000},
        {"one", std::nullopt, {"--port-count", "1"}, 1},
        // Its value is not taken for a port, nor the port's for a count.
        {"with_port", std::nullopt, {"--port-count", "5", "--port", "9000"}, 5},
        {"missing_value", std::nullopt, {"--port-count"}, 100},
    };
    for (const auto& c : cases) {
        Env env;
        if (c.env)
            env["TAVREL_PRINT_AGENT_PORT_COUNT"] = *c.env;
        const AgentOptions options = parse(c.args, env);
        EXPECT_EQ(options.port_count, c.expected) << c.name;
        EXPECT_EQ(options.port, std::string(c.name) == "with_port" ? 9000 : 17777) << c.name;
    }
}

TEST(ParseOptions, TokenRules) {
    EXPECT_EQ(parse({"--token"}, {{"TAVREL_PRINT_AGENT_TOKEN", "env"}}).token, "env");
    EXPECT_EQ(parse({"--token", ""}, {{"TAVREL_PRINT_AGENT_TOKEN", "env"}}).token, "");
    EXPECT_EQ(parse({"-t", "  spaced  "}).token, "  spaced  ");
    EXPECT_EQ(parse({}, {{"TAVREL_PRINT_AGENT_TOKEN", " raw "}}).token, " raw ");

    const AgentOptions swallowed = parse({"--token", "--hidden"});
    EXPECT_EQ(swallowed.token, "--hidden");
    EXPECT_FALSE(swallowed.hidden);
}

TEST(ParseOptions, OriginsFromEnvironmentThenCommandLine) {
    const AgentOptions o =
        parse({"--allow-origin", " https://c.example ", "--allow-origin", "   "},
              {{"TAVREL_PRINT_AGENT_ORIGINS", " https://a.example , ,https://b.example "}});
    EXPECT_EQ(o.extra_origins, (std::vector<std::string>{"https://a.example", "https://b.example",
                                                         "https://c.example"}));
}

TEST(ParseOptions, OriginsTrimUnicodeWhiteSpace) {
    const AgentOptions o =
        parse({}, {{"TAVREL_PRINT_AGENT_ORIGINS", "\u3000https://a.example\u00a0"}});
    EXPECT_EQ(o.extra_origins, (std::vector<std::string>{"https://a.example"}));
}

TEST(ParseOptions, LogFileAndRotationThreshold) {
    EXPECT_EQ(parse({"--log", " /tmp/a.log ", "--log", "/tmp/b.log"}).log_file, "/tmp/b.log");
    EXPECT_EQ(parse({"--log", "/tmp/a.log", "--log", "  "}).log_file, "/tmp/a.log");
    EXPECT_EQ(parse({"--journal", " /tmp/j ", "--port", "9"}).journal_file, "/tmp/j");
    EXPECT_EQ(parse({"--journal", "/tmp/j", "--journal", ""}).journal_file, "/tmp/j");
    EXPECT_EQ(parse({"--journal"}).journal_file, std::nullopt);
    EXPECT_EQ(parse({"--log-max-bytes", "0"}).log_max_bytes, 1048576u);
    EXPECT_EQ(parse({"--log-max-bytes", "10k"}).log_max_bytes, 1048576u);
    EXPECT_EQ(parse({"--log-max-bytes", "18446744073709551615"}).log_max_bytes,
              18446744073709551615u);
    EXPECT_EQ(parse({"--log-max-bytes", "18446744073709551616"}).log_max_bytes, 1048576u);
    EXPECT_EQ(parse({"--log-max-bytes", "+5000"}).log_max_bytes, 5000u);
}

// Each switch and the option it sets.
struct Flag {
    const char* word;
    bool AgentOptions::*member;
};
const Flag kFlags[] = {
    {"--hidden", &AgentOptions::hidden},
    {"--installed", &AgentOptions::installed},
    {"--install", &AgentOptions::install},
    {"--visible", &AgentOptions::visible},
    {"--startup-folder", &AgentOptions::startup_folder},
    {"--no-fallback", &AgentOptions::no_fallback},
    {"--status", &AgentOptions::status},
    {"--uninstall", &AgentOptions::uninstall},
    {"--purge", &AgentOptions::purge},
    {"--list-printers", &AgentOptions::list_printers},
    {"-h", &AgentOptions::help},
    {"-V", &AgentOptions::version},
    {"--stop", &AgentOptions::stop},
    {"--all-users", &AgentOptions::all_users},
    {"--remove", &AgentOptions::remove},
    {"--setup", &AgentOptions::setup},
    {"--quiet", &AgentOptions::quiet},
};

TEST(ParseOptions, FlagsAndStrayWords) {
    std::vector<std::string> all;
    for (const Flag& flag : kFlags)
        all.push_back(flag.word);
    all.push_back("stray");
    all.push_back("--hidden");
    const AgentOptions together = parse(all);
    for (const Flag& flag : kFlags) {
        EXPECT_TRUE(together.*flag.member) << flag.word << " among all the others";
        // Alone, a switch sets its own option and no other.
        const AgentOptions alone = parse({flag.word});
        for (const Flag& other : kFlags)
            EXPECT_EQ(alone.*other.member, other.member == flag.member)
                << other.word << " after " << flag.word << " alone";
    }
}

TEST(HelpText, StartsWithTitleAndEndsWithEnvironmentLine) {
    const std::string& text = help_text();
    EXPECT_TRUE(text.starts_with(
        "tavrel-print-agent \xE2\x80\x94 silent receipt printing for any browser\n\n"));
    EXPECT_TRUE(text.ends_with("             TAVREL_PRINT_AGENT_ORIGINS (comma separated)\n"));
    EXPECT_EQ(text.find("--quiet"), std::string::npos);
    EXPECT_EQ(text.find('\r'), std::string::npos);
}

}  // namespace
}  // namespace tavrel
