#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "autostart/autostart_command.h"
#include "autostart/launcher.h"
#include "autostart/run_key.h"
#include "autostart/schtasks.h"
#include "autostart/task_definition.h"
#ifdef _WIN32
#include <windows.h>

#include "platform/code_pages_windows.h"
#endif
#include "platform/embedded_starter.h"
#include "platform/files.h"
#include "support/temp_dir.h"
#include "text/utf8.h"

namespace tavrel::test {
namespace {

std::string fixture(const std::string& name) {
    return read_file(std::string(TAVREL_FIXTURE_DIR) + "/" + name);
}

TEST(QuoteArgument, QuotesWhatTheCommandLineSplittingWouldChange) {
    const std::pair<std::string, std::string> cases[] = {
        {"", "\"\""},
        {"--hidden", "--hidden"},
        {"C:\\Logs\\agent.log", "C:\\Logs\\agent.log"},
        {"a\\\\b\\", "a\\\\b\\"},  // no space: backslashes stay as they are
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\My Logs\\", "\"C:\\My Logs\\\\\""},
        {"tab\there", "\"tab\there\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},  // a backslash before a quote is doubled, then escaped
        {"x\\\\ y", "\"x\\\\ y\""},    // backslashes not before a quote stay single
        {"k\u00e4sse", "k\u00e4sse"},
    };
    for (const auto& [text, quoted] : cases) {
        EXPECT_EQ(quote_argument(text), quoted) << text;
    }
}

TEST(XmlEscape, EscapesTheFourSpecialCharactersOnce) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"R&D", "R&amp;D"},
        {"&amp;", "&amp;amp;"},
        {"<a href=\"x\">", "&lt;a href=&quot;x&quot;&gt;"},
        {"it's", "it's"},
        {"\u20ac 5", "\u20ac 5"},
    };
    for (const auto& [text, escaped] : cases) {
        EXPECT_EQ(xml_escape(text), escaped) << text;
    }
}

// The same executable and arguments for the task definition and the launcher script.
const std::string EXE = "C:\\Shop Tools\\R&D\\tavrel-print-agent.exe";
const std::vector<std::string> ARGUMENTS = {
    "--hidden",
    "--token",
    "s3cr\"t",
    "--allow-origin",
    "https://kassa.example",
    "--log",
    "C:\\Users\\Kassa J\u00fcrgen\\AppData\\Local\\Tavrel\\print-agent.log",
    "--log-max-bytes",
    "1048576",
    "--installed"};

TEST(TaskDefinition, MatchesTheFixtureByteForByte) {
    // A user name with a character XML must escape, and one outside ASCII.
    const std::string text = task_definition_xml(EXE, ARGUMENTS, "KASSE-03\\J\u00fcrgen & Co");
    EXPECT_EQ(text, fixture("task-definition.xml"));
    EXPECT_EQ(task_definition_file_bytes(text), fixture("task-definition-utf16le.xml"));
}

// The all-users task: a logon trigger without a user, the Users group as the principal (no
// LogonType, which belongs to a principal with a user), a new instance for each user's logon, and
// the same settings and action; the agent's arguments carry no log path.
TEST(TaskDefinition, AllUsersMatchesTheFixtureByteForByte) {
    std::vector<std::string> arguments = {
        "--hidden",        "--token", "s3cr\"t",     "--allow-origin", "https://kassa.example",
        "--log-max-bytes", "1048576", "--installed", "--all-users"};
    const std::string text = all_users_task_definition_xml(EXE, arguments);
    EXPECT_EQ(text, fixture("task-definition-all-users.xml"));
    const auto facts = read_task_definition(task_definition_text(task_definition_file_bytes(text)));
    ASSERT_TRUE(facts.has_value());
    EXPECT_EQ(facts->principal_user, "");
    EXPECT_EQ(facts->command, EXE);
}

TEST(TaskDefinition, FileBytesAreUtf16LittleEndianWithByteOrderMark) {
    using namespace std::string_literals;
    EXPECT_EQ(task_definition_file_bytes(""), "\xFF\xFE");
    EXPECT_EQ(task_definition_file_bytes("A\u00e9\u20ac\U0001F600"),
              "\xFF\xFE"
              "A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE"s);
}

TEST(XmlUnescape, ReplacesEntitiesAndCharacterReferencesOnly) {
    const std::pair<std::string, std::string> cases[] = {
        {"R&amp;D", "R&D"},
        {"&lt;a href=&quot;x&quot;&gt; it&apos;s", "<a href=\"x\"> it's"},
        {"&amp;amp;", "&amp;"},
        {"J&#252;rgen &#x20AC;&#X1F600;", "J\u00fcrgen \u20ac\U0001F600"},
        {"&nbsp; &#xD800; &#; &#x; & alone", "&nbsp; &#xD800; &#; &#x; & alone"},
    };
    for (const auto& [text, plain] : cases) {
        EXPECT_EQ(xml_unescape(text), plain) << text;
        EXPECT_EQ(xml_unescape(xml_escape(plain)), plain) << plain;
    }
}

TEST(Utf16Decoding, PairsSurrogatesAndReplacesWhatIsBroken) {
    using namespace std::string_literals;
    EXPECT_EQ(decode_utf16le_lossy("A\0\xE9\0\xAC\x20\x3D\xD8\x00\xDE"s),
              "A\u00e9\u20ac\U0001F600");
    EXPECT_EQ(decode_utf16le_lossy("\x3D\xD8"
                                   "A\0"
                                   "\x00\xDE"
                                   "B"s),
              "\uFFFDA\uFFFD\uFFFD");
}

// Text as a Windows tool writes it into a pipe: in the OEM code page (UTF-8 elsewhere).
std::string console_text(const std::string& text) {
#ifdef _WIN32
    return platform::encode_code_page_exactly(text, GetOEMCP()).value_or("(not in the code page)");
#else
    return text;
#endif
}

// What the tool prints for /Query /XML is read back whichever encoding it comes in: the
// definition we write holds a principal and a path that need escaping and a character outside
// ASCII, and <ExecutionTimeLimit> before <Exec>.
TEST(TaskDefinition, ReadsBackThePrincipalAndTheCommandInEveryEncoding) {
    const std::string text = task_definition_xml(EXE, ARGUMENTS, "KASSE-03\\J\u00fcrgen & Co");
    const std::string utf16 = task_definition_file_bytes(text);
    const std::pair<const char*, std::string> outputs[] = {
        {"UTF-16LE with byte-order mark", utf16},
        {"UTF-16LE without", utf16.substr(2)},
        {"UTF-8 with byte-order mark", "\xEF\xBB\xBF" + text},
        {"text in the console's code page", console_text(text)},
    };
    for (const auto& [name, output] : outputs) {
        const auto facts = read_task_definition(task_definition_text(output));
        ASSERT_TRUE(facts.has_value()) << name;
        EXPECT_EQ(facts->principal_user, "KASSE-03\\J\u00fcrgen & Co") << name;
        EXPECT_EQ(facts->command, EXE) << name;
    }
    // A command in quotes, a principal that is a group, no task at all.
    const auto quoted = read_task_definition(
        "<Task><Principals><Principal><GroupId>S-1-5-32-545</GroupId></Principal></Principals>"
        "<Actions><Exec><Command>\"C:\\Kasse\\a.exe\"</Command></Exec></Actions></Task>");
    ASSERT_TRUE(quoted.has_value());
    EXPECT_EQ(quoted->principal_user, "");
    EXPECT_EQ(quoted->command, "C:\\Kasse\\a.exe");
    EXPECT_FALSE(read_task_definition("").has_value());
    EXPECT_FALSE(read_task_definition("ERROR: The system cannot find the file specified.\r\n"));
    EXPECT_FALSE(read_task_definition("<Tasks/>").has_value());
}

TEST(TaskDefinition, APrincipalNamesTheUserByAccountOrBySid) {
    const std::string account = "KASSE-03\\Anna";
    const std::string sid = "S-1-5-21-1004336348-1177238915-682003330-1001";
    EXPECT_TRUE(names_user("KASSE-03\\Anna", account, sid));
    EXPECT_TRUE(names_user("kasse-03\\ANNA", account, sid));
    EXPECT_TRUE(names_user(sid, account, sid));
    EXPECT_FALSE(names_user("KASSE-03\\Anna2", account, sid));
    EXPECT_FALSE(names_user("Anna", account, sid));
    EXPECT_FALSE(names_user("S-1-5-21-1004336348-1177238915-682003330-1002", account, sid));
    EXPECT_FALSE(names_user("", "", ""));
    EXPECT_TRUE(runs_program("c:\\users\\anna\\appdata\\local\\tavrel\\print-agent.exe",
                             "C:\\Users\\Anna\\AppData\\Local\\Tavrel\\print-agent.exe"));
    EXPECT_FALSE(runs_program("C:\\Users\\Anna\\Downloads\\tavrel-print-agent.exe",
                              "C:\\Users\\Anna\\AppData\\Local\\Tavrel\\print-agent.exe"));
    EXPECT_FALSE(runs_program("", ""));
}

TEST(LauncherScript, MatchesTheFixtureByteForByte) {
    const std::string script = launcher_script(EXE, ARGUMENTS);
    EXPECT_EQ(script, fixture("tavrel-print-agent.vbs"));
    const std::string ascii = launcher_script("C:\\a\\agent.exe", {"--hidden"});
    EXPECT_EQ(launcher_file_bytes(ascii), ascii);
#ifndef _WIN32
    // The log path holds a "ü". This system has no ANSI code page: only ASCII is written as it
    // is; anything else goes as UTF-16LE with a byte-order mark. (The Windows side, with its
    // code pages, is tested with the platform layer.)
    EXPECT_EQ(launcher_file_bytes(script), utf16le_with_byte_order_mark(script));
#endif
    EXPECT_EQ(launcher_command_line("C:\\a\\agent.exe", {"--hidden"}),
              "\"C:\\a\\agent.exe\" --hidden");
}

TEST(RunEntry, StartsTheAgentUnderItsSupervisorWithTheSameArguments) {
    EXPECT_EQ(run_entry_command("C:\\Kassen J\u00fcrgen\\agent.exe",
                                {"--hidden", "--log", "C:\\x y\\l.log", "--installed"}),
              "\"C:\\Kassen J\u00fcrgen\\agent.exe\" --supervise --hidden --log \"C:\\x y\\l.log\" "
              "--installed");
    EXPECT_EQ(run_entry_location(),
              "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Tavrel Print Agent");
}

TEST(AutostartCommand, TheStarterIsTheAgentsFileWithStartBeforeExe) {
    EXPECT_EQ(windowless_starter_file("C:\\Users\\Anna\\AppData\\Local\\Tavrel\\print-agent.exe"),
              "C:\\Users\\Anna\\AppData\\Local\\Tavrel\\print-agent-start.exe");
    EXPECT_EQ(windowless_starter_file("C:\\Kassen J\u00fcrgen\\TAVREL-PRINT-AGENT.EXE"),
              "C:\\Kassen J\u00fcrgen\\TAVREL-PRINT-AGENT-start.exe");
    // A file the starter could not name back from its own name gets none.
    EXPECT_EQ(windowless_starter_file("/usr/bin/tavrel-print-agent"), std::nullopt);
    EXPECT_EQ(windowless_starter_file(".exe"), std::nullopt);
}

TEST(AutostartCommand, EveryStartIsTheSupervisorThroughTheStarterWhenHiddenAndInPlace) {
    TempDir folder;
    const std::string agent = folder.file("print-agent.exe");
    const std::string starter = folder.file("print-agent-start.exe");
    const std::vector<std::string> hidden{"--hidden", "--log", "C:\\x y\\l.log", "--installed"};
    const std::vector<std::string> visible{"--log", "C:\\x y\\l.log", "--installed"};
    const auto supervised = [](std::vector<std::string> arguments) {
        arguments.insert(arguments.begin(), "--supervise");
        return arguments;
    };
    struct Case {
        const char* name;
        bool starter_in_place;
        std::vector<std::string> arguments;
        std::string program;
    };
    const Case cases[] = {
        {"hidden, no starter", false, hidden, agent},
        {"hidden, starter in place", true, hidden, starter},
        // --visible wants its console window: the agent itself, still supervised.
        {"visible, starter in place", true, visible, agent},
        {"visible, no starter", false, visible, agent},
    };
    for (const Case& c : cases) {
        (void)platform::delete_file(starter);
        if (c.starter_in_place) {
            ASSERT_TRUE(platform::write_file(starter, "MZ"));
        }
        const AutostartCommand command = autostart_command(agent, c.arguments);
        EXPECT_EQ(command.program, c.program) << c.name;
        EXPECT_EQ(command.arguments, supervised(c.arguments)) << c.name;
        // The Run value and the launcher script run exactly that command.
        EXPECT_EQ(run_entry_command(agent, c.arguments),
                  launcher_command_line(c.program, supervised(c.arguments)))
            << c.name;
    }
}

TEST(AutostartCommand, ATaskOfThisCopyIsRecognisedWithTheAgentOrItsStarter) {
    const std::string agent = "C:\\Users\\Anna\\AppData\\Local\\Tavrel\\print-agent.exe";
    // Earlier installs registered the agent itself; this one the starter beside it.
    EXPECT_TRUE(starts_agent(agent, agent));
    EXPECT_TRUE(starts_agent("c:\\users\\anna\\appdata\\local\\tavrel\\print-agent.exe", agent));
    EXPECT_TRUE(
        starts_agent("C:\\Users\\Anna\\AppData\\Local\\Tavrel\\print-agent-start.exe", agent));
    EXPECT_TRUE(
        starts_agent("C:\\USERS\\ANNA\\APPDATA\\LOCAL\\TAVREL\\PRINT-AGENT-START.EXE", agent));
    EXPECT_FALSE(starts_agent("C:\\Users\\Anna\\Downloads\\tavrel-print-agent-start.exe", agent));
    EXPECT_FALSE(starts_agent("C:\\Users\\Anna\\Downloads\\tavrel-print-agent.exe", agent));
    EXPECT_FALSE(
        starts_agent("C:\\Users\\Anna\\AppData\\Local\\Tavrel\\print-agent-start.exe.old", agent));
    EXPECT_FALSE(starts_agent("", agent));
}

TEST(AutostartCommand, TheUnitTestProgramCarriesNoStarterSoNoneIsWrittenOrRemoved) {
    // Only the agent's own file carries the starter (the Wine tests check it is written out).
    ASSERT_EQ(platform::embedded_starter(), std::nullopt);
    TempDir folder;
    const std::string agent = folder.file("print-agent.exe");
    const auto placed = place_windowless_starter(agent);
    ASSERT_TRUE(placed) << placed.error();
    EXPECT_EQ(*placed, std::nullopt);
    EXPECT_FALSE(platform::file_exists(folder.file("print-agent-start.exe")));
    ASSERT_TRUE(platform::write_file(folder.file("print-agent-start.exe"), "MZ"));
    const auto removed = remove_windowless_starter(agent);
    ASSERT_TRUE(removed) << removed.error();
    EXPECT_EQ(*removed, folder.file("print-agent-start.exe"));
    EXPECT_FALSE(platform::file_exists(folder.file("print-agent-start.exe")));
    const auto again = remove_windowless_starter(agent);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, std::nullopt);
}

TEST(RunEntry, ACommandLongerThanWindowsRunsIsRefusedNamingTheLongParts) {
    // Windows counts UTF-16 characters: the "\u00fc" is one character, two bytes.
    const std::string exe = "C:\\Kassen J\u00fcrgen\\agent.exe";
    std::vector<std::string> origins;
    for (int i = 0; i < 4; ++i) {
        origins.push_back("--allow-origin");
        origins.push_back("https://till-" + std::to_string(i) + ".shop.example");
    }
    const auto arguments = [&](const std::string& token) {
        std::vector<std::string> all{"--hidden", "--token", token};
        all.insert(all.end(), origins.begin(), origins.end());
        all.insert(all.end(), {"--log", "C:\\l.log", "--installed"});
        return all;
    };
    // The token that makes the command exactly 260 characters long.
    const std::size_t base =
        utf16le_with_byte_order_mark(run_entry_command(exe, arguments("t"))).size() / 2 - 1;
    ASSERT_LT(base, 260u);
    const std::string fits(260 - base + 1, 't');
    const std::string too_long = fits + "t";

    const auto at_limit = write_run_entry(exe, arguments(fits));
    if (!at_limit) {  // no registry here: the write itself fails, not the length
        EXPECT_TRUE(at_limit.error().starts_with("could not write ")) << at_limit.error();
    }
    (void)remove_run_entry();

    const auto refused = write_run_entry(exe, arguments(too_long));
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(),
              "the command for "
              "HKCU\\Software\\Microsoft\\Windows\\CurrentVersion\\Run\\Tavrel Print Agent would "
              "be 261 characters long, and Windows runs at most 260 from there. Its long parts: "
              "the allowed origins (108 characters), the program's path (26 characters), the log "
              "file's path (8 characters), the token (" +
                  std::to_string(too_long.size()) +
                  " characters). Use a shorter token, fewer or shorter --allow-origin values, or a "
                  "shorter --log path");
    EXPECT_FALSE(run_entry_exists());
}

TEST(SchtasksFailureText, TakesTheFirstThreeNonEmptyLines) {
    struct Case {
        std::string out;
        std::string err;
        std::string text;
    };
    std::vector<Case> cases = {
        {"", "ERROR: Access is denied.\r\n", "ERROR: Access is denied."},
        {"\r\nfirst\r\n  second  \r\n\tthird\r\nfourth\r\n", "", "first second third"},
        {"no line break", "ERROR: x\n", "no line breakERROR: x"},
        {"", "", "schtasks failed without any output."},
        {"a\n", "b\nc\nd\n", "a b c"},
    };
#ifndef _WIN32
    // Windows decodes in the console's code page (tested with the platform layer); elsewhere
    // what is not UTF-8 becomes U+FFFD.
    cases.push_back({"caf\xE9 \xFF\n", "", "caf\uFFFD \uFFFD"});
    cases.push_back({" \r\n\u3000\n", "\n", "schtasks failed without any output."});
#endif
    for (const auto& c : cases) {
        SchtasksOutput output;
        output.stdout_bytes = c.out;
        output.stderr_bytes = c.err;
        output.exit_code = 1;
        EXPECT_EQ(schtasks_failure_text(output), c.text) << c.out << "|" << c.err;
    }
}

TEST(UnsafeText, ControlCharactersCannotGoIntoTheScriptOrTheTask) {
    using namespace std::string_literals;
    const std::pair<std::vector<std::string>, std::optional<std::size_t>> cases[] = {
        {{"C:\\agent.exe", "--token", "plain \"quoted\" & <x>"}, std::nullopt},
        {{"--token", "k\u00e4sse\u20ac"}, std::nullopt},
        {{"--token", "abc\r\nWScript.Quit"}, 1},
        {{"--token", "a\nb"}, 1},
        {{"a\0b"s, "x"}, 0},
        {{"ok", "tab\there"}, 1},
        {{"ok", "del\x7F"}, 1},
        {{"ok", "c1\u0085"}, 1},  // NEXT LINE
    };
    for (const auto& [texts, unsafe] : cases) {
        EXPECT_EQ(first_unsafe_text(texts), unsafe) << texts.back();
    }
}

}  // namespace
}  // namespace tavrel::test
