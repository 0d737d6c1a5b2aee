#include <gtest/gtest.h>
#include <pwd.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "build_settings.h"
#include "platform/socket.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "text/utf8.h"
#include "windows_flow/stand_in_schtasks.h"

namespace tavrel::test {
namespace {

// Each user's task carries the user's SID; a Linux build takes Samba's SID of a Unix user.
const std::string OWN_TASK = "Tavrel Print Agent-S-1-22-1-" + std::to_string(::geteuid());
// The machine-wide name of earlier versions.
const std::string OLD_TASK = "Tavrel Print Agent";
const std::string TASK_CREATED =
    "SUCCESS: The scheduled task \"" + OWN_TASK + "\" has successfully been created.";
const std::string LAUNCHER_LINES[] = {
    "the agent will now start at every logon",
    "",
    "A Scheduled Task is more robust (auto-restart, unlimited runtime). If you",
    "have administrator rights, run the same --install from an elevated prompt.",
};

std::vector<std::string> preamble(const std::string& log) {
    return {"installing auto-start for \"Tavrel Print Agent\"",
            std::string("exe: ") + TAVREL_AGENT_BINARY, "log: " + log};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::vector<std::string> launcher_lines(const std::string& path) {
    std::vector<std::string> lines{"auto-start installed (no admin rights needed): " + path};
    lines.insert(lines.end(), std::begin(LAUNCHER_LINES), std::end(LAUNCHER_LINES));
    return lines;
}

// The settings go to the user's settings file: the registered command line names none.
std::string default_arguments(const StandInSchtasks&) {
    return "--hidden --installed";
}

// The task definition the tool received (UTF-16LE with a byte-order mark) as UTF-8 text.
std::string decode_utf16le_file(const std::string& bytes) {
    EXPECT_TRUE(bytes.starts_with("\xFF\xFE"));
    EXPECT_EQ(bytes.size() % 2, 0u);
    std::string text;
    char32_t high = 0;
    for (std::size_t i = 2; i + 1 < bytes.size(); i += 2) {
        const char32_t unit =
            static_cast<unsigned char>(bytes[i]) |
            (static_cast<char32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8);
        if (unit >= 0xD800 && unit < 0xDC00) {
            high = unit;
            continue;
        }
        append_utf8(text, high != 0 ? 0x10000 + ((high - 0xD800) << 10) + (unit - 0xDC00) : unit);
        high = 0;
    }
    return text;
}

std::string read_launcher(const StandInSchtasks& tool) {
    return read_file(tool.launcher());
}

std::string login_name() {
    return ::getpwuid(::geteuid())->pw_name;
}

// A logon task's definition as Windows exports it: the principal `user` ("DOMAIN\\user" or a
// SID), the program `command`.
std::string exported_definition(const std::string& user, const std::string& command) {
    return "<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"
           "<Task version=\"1.2\" "
           "xmlns=\"http://schemas.microsoft.com/windows/2004/02/mit/task\">\n"
           "  <RegistrationInfo>\n"
           "    <Date>2025-03-04T09:12:44.1234567</Date>\n"
           "    <Author>" +
           user +
           "</Author>\n"
           "    <URI>\\Tavrel Print Agent</URI>\n"
           "  </RegistrationInfo>\n"
           "  <Triggers>\n"
           "    <LogonTrigger>\n"
           "      <Enabled>true</Enabled>\n"
           "      <UserId>" +
           user +
           "</UserId>\n"
           "    </LogonTrigger>\n"
           "  </Triggers>\n"
           "  <Principals>\n"
           "    <Principal id=\"Author\">\n"
           "      <UserId>" +
           user +
           "</UserId>\n"
           "      <LogonType>InteractiveToken</LogonType>\n"
           "      <RunLevel>LeastPrivilege</RunLevel>\n"
           "    </Principal>\n"
           "  </Principals>\n"
           "  <Settings>\n"
           "    <ExecutionTimeLimit>PT0S</ExecutionTimeLimit>\n"
           "  </Settings>\n"
           "  <Actions Context=\"Author\">\n"
           "    <Exec>\n"
           "      <Command>" +
           command +
           "</Command>\n"
           "      <Arguments>--hidden --installed</Arguments>\n"
           "    </Exec>\n"
           "  </Actions>\n"
           "</Task>\n";
}

// As if an earlier install had registered this user's task for this program.
void add_own_task(const StandInSchtasks& tool) {
    tool.add_task(OWN_TASK, exported_definition(login_name(), TAVREL_AGENT_BINARY));
}

TEST(WindowsHelp, InstallNeedsNoAdministratorAndVisiblePointsAtTheReadmeSection) {
    const Finished run = run_agent({"--help"});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_NE(
        run.output.find(
            "--install registers a Scheduled Task for your own logon (no administrator "
            "rights\nneeded) and falls back to your Startup folder when Windows refuses it.\n"),
        std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("needs administrator rights"), std::string::npos) << run.output;
    EXPECT_EQ(run.output.find("antivirus note"), std::string::npos) << run.output;
    // The help names README sections: each must exist under that name.
    const std::regex named(R"re(see the README,\n *"([^"]+)"\))re");
    std::vector<std::string> sections;
    for (auto match = std::sregex_iterator(run.output.begin(), run.output.end(), named);
         match != std::sregex_iterator(); ++match)
        sections.push_back((*match)[1].str());
    // The silent form of the one-click install for deployment tools, and the note for --visible.
    EXPECT_EQ(sections,
              (std::vector<std::string>{"Deploying to many tills", "Antivirus and security tools"}))
        << run.output;
    const std::string readme = read_file(TAVREL_README);
    for (const std::string& section : sections)
        EXPECT_NE(readme.find("\n### " + section + "\n"), std::string::npos) << section;
}

TEST(InstallCommand, RegistersTheLogonTaskWhenTheToolAccepts) {
    StandInSchtasks tool(ToolBehaviour::accepts);
    const Finished run = run_agent({"--install"}, tool.environment());
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(log_messages(run.output),
              concat(preamble(tool.default_log()),
                     {"Scheduled Task \"" + OWN_TASK +
                          "\" registered \u2014 the agent will start at logon.",
                      "start it now without rebooting:  schtasks /Run /TN \"" + OWN_TASK + "\""}));
    EXPECT_EQ(tool.calls(),
              (std::vector<std::string>{
                  "/Create|/TN|" + OWN_TASK + "|/XML|" + tool.definition_file() + "|/F",
                  "/Query|/TN|" + OWN_TASK + "|/XML", "/Query|/TN|" + OLD_TASK + "|/XML"}));
    EXPECT_EQ(tool.task_names(), std::vector<std::string>{OWN_TASK});
    EXPECT_FALSE(std::filesystem::exists(tool.definition_file()));
    EXPECT_FALSE(std::filesystem::exists(tool.launcher()));

    const std::string definition = decode_utf16le_file(tool.received_definition());
    EXPECT_TRUE(definition.starts_with("<?xml version=\"1.0\" encoding=\"UTF-16\"?>\n"));
    EXPECT_NE(definition.find(std::string("\n      <Command>") + TAVREL_AGENT_BINARY +
                              "</Command>\n      <Arguments>--supervise " +
                              default_arguments(tool) + "</Arguments>\n"),
              std::string::npos)
        << definition;
    // The installing user's own logon, which a standard user may register.
    const std::string user = login_name();
    EXPECT_NE(definition.find("<LogonTrigger><Enabled>true</Enabled><UserId>" + user +
                              "</UserId></LogonTrigger>"),
              std::string::npos)
        << definition;
    EXPECT_NE(definition.find("<Principal id=\"Author\">\n      <UserId>" + user + "</UserId>\n"),
              std::string::npos)
        << definition;
}

TEST(InstallCommand, FallsBackToTheStartupFolderWhenTheTaskIsRefused) {
    struct Case {
        ToolBehaviour behaviour;
        std::string reason;
    };
    const Case cases[] = {
        {ToolBehaviour::refuses, "ERROR: Access is denied."},
        {ToolBehaviour::missing, "could not run schtasks: No such file or directory (os error 2)"},
        {ToolBehaviour::creates_nothing, TASK_CREATED},
        {ToolBehaviour::without_query, "schtasks failed without any output."},
    };
    for (const auto& c : cases) {
        StandInSchtasks tool(c.behaviour);
        const Finished run = run_agent({"--install"}, tool.environment());
        EXPECT_EQ(run.exit_status, 0) << run.output;
        EXPECT_EQ(log_messages(run.output),
                  concat(concat(preamble(tool.default_log()),
                                {"Scheduled Task registration was refused (" + c.reason + ").",
                                 "Falling back to the Startup folder, which needs no admin "
                                 "rights..."}),
                         launcher_lines(tool.launcher())));
        EXPECT_FALSE(std::filesystem::exists(tool.definition_file())) << c.reason;
        const std::string script = read_launcher(tool);
        EXPECT_NE(script.find("\r\nshell.Run \"\"\"" + std::string(TAVREL_AGENT_BINARY) +
                              "\"\" --supervise " + default_arguments(tool) + "\", 0, False\r\n"),
                  std::string::npos)
            << script;
    }
}

TEST(InstallCommand, OptionsChangeTheOrderAndTheAgentsArguments) {
    {
        StandInSchtasks tool(ToolBehaviour::refuses);
        const Finished run = run_agent({"--install", "--no-fallback"}, tool.environment());
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(log_messages(run.output),
                  concat(preamble(tool.default_log()),
                         {"could not register the Scheduled Task: ERROR: Access is denied.",
                          "Run it from an ELEVATED prompt (Run as administrator) to use a "
                          "task."}));
        EXPECT_FALSE(std::filesystem::exists(tool.launcher()));
    }
    {
        StandInSchtasks tool(ToolBehaviour::accepts);
        TempDir config;
        auto environment = tool.environment();
        environment["XDG_CONFIG_HOME"] = config.path();
        const Finished run =
            run_agent({"--install", "--startup-folder", "--visible", "--port", "8080", "--log",
                       "/var/log/kassa one.log", "--quiet", "--purge"},
                      environment);
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(run.output, "");  // --quiet
        EXPECT_TRUE(tool.calls().empty());
        EXPECT_NE(read_launcher(tool).find("shell.Run \"\"\"" + std::string(TAVREL_AGENT_BINARY) +
                                           "\"\" --supervise --installed\", 0, False\r\n"),
                  std::string::npos)
            << read_launcher(tool);
        const std::string settings = read_file(config.file("tavrel/print-agent.conf"));
        EXPECT_NE(settings.find("\nport = 8080\nlog = /var/log/kassa one.log\n"), std::string::npos)
            << settings;
    }
    {
        StandInSchtasks tool(ToolBehaviour::refuses);
        auto environment = tool.environment();
        environment.erase("APPDATA");
        ::unsetenv("APPDATA");  // the child starts from this process's environment
        const Finished run = run_agent({"--install"}, environment);
        EXPECT_EQ(run.exit_status, 1);
        const auto lines = log_messages(run.output);
        ASSERT_EQ(lines.size(), 6u) << run.output;
        EXPECT_EQ(lines[3], "Scheduled Task registration was refused (ERROR: Access is denied.).");
        EXPECT_EQ(lines[5],
                  "could not install auto-start: Could not locate the Windows Startup folder.");
    }
}

TEST(InstallCommand, RefusesAValueThatWouldBreakOutOfTheScriptOrTheTask) {
    const std::string token = "abc\r\nCreateObject(\"WScript.Shell\").Run \"calc.exe\"\r\n'";
    for (const bool startup_folder : {false, true}) {
        StandInSchtasks tool(ToolBehaviour::accepts);
        auto environment = tool.environment();
        environment["TAVREL_PRINT_AGENT_TOKEN"] = token;
        std::vector<std::string> arguments{"--install"};
        if (startup_folder)
            arguments.push_back("--startup-folder");
        const Finished run = run_agent(arguments, environment);
        EXPECT_EQ(run.exit_status, 1);
        const auto lines = log_messages(run.output);
        ASSERT_EQ(lines.size(), 4u) << run.output;
        // The token goes to the settings file, whose lines it would break.
        EXPECT_TRUE(lines[3].starts_with(
            "could not install auto-start: could not write the settings file "))
            << lines[3];
        EXPECT_TRUE(lines[3].ends_with(
            ": a value holds a line break or another control character, blanks at its ends, or "
            "(in an origin) a comma, which the file cannot keep"))
            << lines[3];
        EXPECT_TRUE(tool.calls().empty());
        EXPECT_FALSE(std::filesystem::exists(tool.launcher()));
        EXPECT_EQ(run.output.find("calc"), std::string::npos);
    }
}

// Windows expands %NAME% in the task's command and arguments and in the script's Run: a token,
// origin or path holding "%" goes to the settings file instead, which hands it over as written.
TEST(InstallCommand, AValueWithAPercentSignReachesTheAgentAsWritten) {
    struct Case {
        std::vector<std::string> arguments;
        std::string line;
    };
    const Case cases[] = {
        {{"--token", "ab%USERNAME%cd"}, "\ntoken = ab%USERNAME%cd\n"},
        {{"--allow-origin", "https://kasse.example/%41"},
         "\norigins = https://kasse.example/%41\n"},
        {{"--log", "/var/log/100%/agent.log"}, "\nlog = /var/log/100%/agent.log\n"},
        {{"--startup-folder", "--token", "50%"}, "\ntoken = 50%\n"},
    };
    for (const auto& c : cases) {
        StandInSchtasks tool(ToolBehaviour::accepts);
        TempDir config;
        auto environment = tool.environment();
        environment["XDG_CONFIG_HOME"] = config.path();
        std::vector<std::string> arguments{"--install"};
        arguments.insert(arguments.end(), c.arguments.begin(), c.arguments.end());
        const Finished run = run_agent(arguments, environment);
        EXPECT_EQ(run.exit_status, 0) << c.line << run.output;
        const std::string settings = read_file(config.file("tavrel/print-agent.conf"));
        EXPECT_NE(settings.find(c.line), std::string::npos) << settings;
    }
}

// The agent reports what the install left behind, and the uninstall takes it away again.
TEST(InstallCommand, TheAgentSeesTheTaskBeforeAndAfterUninstall) {
    StandInSchtasks tool(ToolBehaviour::accepts);
    ASSERT_EQ(run_agent({"--install"}, tool.environment()).exit_status, 0);
    {
        const std::uint16_t port = free_port();
        AgentProcess agent({"--port", std::to_string(port)}, tool.environment());
        ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
        EXPECT_NE(agent.output().find("] auto-start: registered \u2014 this agent starts at "
                                      "logon\n"),
                  std::string::npos);
        EXPECT_NE(request(port, "GET", "/health").body.find("\"autostart\":true}"),
                  std::string::npos);
    }
    const Finished removed = run_agent({"--uninstall"}, tool.environment());
    EXPECT_EQ(removed.exit_status, 0) << removed.output;
    EXPECT_FALSE(tool.has_task(OWN_TASK));
    {
        const std::uint16_t port = free_port();
        AgentProcess agent({"--port", std::to_string(port)}, tool.environment());
        ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
        EXPECT_NE(agent.output().find("] auto-start: not set up \u2014 run --install to start "
                                      "automatically at logon\n"),
                  std::string::npos);
        EXPECT_NE(request(port, "GET", "/health").body.find("\"autostart\":false}"),
                  std::string::npos);
    }
}

// Earlier versions registered one task named "Tavrel Print Agent" for the whole machine. The
// install replaces this user's such task (its principal names the user, as DOMAIN\user or as
// the SID), whichever way the tool prints the definition, and leaves another user's alone.
TEST(InstallCommand, ReplacesThisUsersOldNameTaskAndLeavesAnotherUsers) {
    struct Case {
        std::string principal;
        bool ours;
    };
    const Case cases[] = {
        {login_name(), true},
        {"S-1-22-1-" + std::to_string(::geteuid()), true},
        {"KASSE-2\\anna", false},
        {"S-1-5-21-1004336348-1177238915-682003330-1001", false},
    };
    for (const bool utf16 : {false, true}) {
        for (const auto& c : cases) {
            const std::string label = c.principal + (utf16 ? " (UTF-16)" : " (text)");
            StandInSchtasks tool(ToolBehaviour::accepts);
            if (utf16)
                tool.answer_queries_in_utf16();
            tool.add_task(OLD_TASK, exported_definition(c.principal, "C:\\Kasse\\old-agent.exe"));
            const Finished run = run_agent({"--install"}, tool.environment());
            EXPECT_EQ(run.exit_status, 0) << label << run.output;
            std::vector<std::string> expected =
                concat(preamble(tool.default_log()),
                       {"Scheduled Task \"" + OWN_TASK +
                            "\" registered \u2014 the agent will start at logon.",
                        "start it now without rebooting:  schtasks /Run /TN \"" + OWN_TASK + "\""});
            std::vector<std::string> calls{
                "/Create|/TN|" + OWN_TASK + "|/XML|" + tool.definition_file() + "|/F",
                "/Query|/TN|" + OWN_TASK + "|/XML", "/Query|/TN|" + OLD_TASK + "|/XML"};
            if (c.ours) {
                expected.push_back(
                    "Removed the earlier Scheduled Task \"Tavrel Print Agent\", which it "
                    "replaces.");
                calls.push_back("/Delete|/TN|" + OLD_TASK + "|/F");
                calls.push_back("/Query|/TN|" + OLD_TASK + "|/XML");
            }
            EXPECT_EQ(log_messages(run.output), expected) << label;
            EXPECT_EQ(tool.calls(), calls) << label;
            EXPECT_TRUE(tool.has_task(OWN_TASK)) << label;
            EXPECT_EQ(tool.has_task(OLD_TASK), !c.ours) << label;
        }
    }
}

// --status finds this user's task under either name and says which program it starts; another
// user's task of the old name is not reported at all.
TEST(StatusCommand, ReportsOnlyThisUsersTaskAndWhetherItRunsThisCopy) {
    const std::string other_copy = "C:\\Users\\anna\\Downloads\\tavrel-print-agent (2).exe";
    struct Case {
        const char* name;
        std::string task;
        std::string principal;
        std::string command;
        std::string lines;  // under "Auto-start at logon"
    };
    const Case cases[] = {
        {"own task, this copy", OWN_TASK, login_name(), TAVREL_AGENT_BINARY,
         "  Scheduled Task: registered (\"" + OWN_TASK + "\")\n"},
        {"own task, another copy", OWN_TASK, login_name(), other_copy,
         "  Scheduled Task: \"" + OWN_TASK + "\" starts another copy of the agent, not this one: " +
             other_copy + "\n  fix: tavrel-print-agent.exe --install\n"},
        {"old name, this user by SID", OLD_TASK, "S-1-22-1-" + std::to_string(::geteuid()),
         TAVREL_AGENT_BINARY, "  Scheduled Task: registered (\"Tavrel Print Agent\")\n"},
        {"old name, another user", OLD_TASK, "KASSE-2\\anna", TAVREL_AGENT_BINARY,
         "  NOT configured \u2014 the agent will not start by itself\n"
         "  fix: tavrel-print-agent.exe --install\n"},
    };
    for (const bool utf16 : {false, true}) {
        for (const auto& c : cases) {
            StandInSchtasks tool(ToolBehaviour::accepts);
            if (utf16)
                tool.answer_queries_in_utf16();
            tool.add_task(c.task, exported_definition(c.principal, c.command));
            const std::uint16_t port = free_port();
            const Finished run =
                run_agent({"--status", "--port", std::to_string(port)}, tool.environment());
            EXPECT_EQ(run.exit_status, 1) << c.name;
            const std::string head = "tavrel-print-agent v" + std::string(VERSION) +
                                     " \u2014 status\n\nAuto-start at logon\n" + c.lines +
                                     "\nAgent on http://127.0.0.1:";
            EXPECT_TRUE(run.output.starts_with(head))
                << c.name << (utf16 ? " (UTF-16)" : " (text)") << "\n"
                << run.output;
        }
    }
}

// The uninstall removes this user's tasks under both names, never another user's.
TEST(UninstallCommand, RemovesOnlyThisUsersTasks) {
    StandInSchtasks tool(ToolBehaviour::accepts);
    add_own_task(tool);
    tool.add_task(OLD_TASK, exported_definition("KASSE-2\\anna", "C:\\Kasse\\agent.exe"));
    const std::string port = std::to_string(free_port());
    Finished run = run_agent({"--uninstall", "--port", port}, tool.environment());
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(log_messages(run.output)[0], "Scheduled Task \"" + OWN_TASK + "\" removed.");
    EXPECT_EQ(tool.task_names(), std::vector<std::string>{OLD_TASK});

    StandInSchtasks both(ToolBehaviour::accepts);
    add_own_task(both);
    both.add_task(OLD_TASK, exported_definition(login_name(), "C:\\Kasse\\agent.exe"));
    run = run_agent({"--uninstall", "--port", port}, both.environment());
    EXPECT_EQ(run.exit_status, 0) << run.output;
    const auto lines = log_messages(run.output);
    ASSERT_GE(lines.size(), 2u) << run.output;
    EXPECT_EQ(lines[0], "Scheduled Task \"" + OWN_TASK + "\" removed.");
    EXPECT_EQ(lines[1], "Scheduled Task \"Tavrel Print Agent\" removed.");
    EXPECT_EQ(both.task_names(), std::vector<std::string>{});
}

void put_launcher(const StandInSchtasks& tool) {
    std::filesystem::create_directories(std::filesystem::path(tool.launcher()).parent_path());
    std::ofstream(tool.launcher()) << "' launcher\r\n";
}

TEST(AgentRun, LauncherScriptTurnsAutostartOnWithoutRestart) {
    StandInSchtasks tool(ToolBehaviour::accepts);
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, tool.environment());
    ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
    EXPECT_NE(agent.output().find("] auto-start: not set up"), std::string::npos);
    EXPECT_NE(request(port, "GET", "/health").body.find("\"autostart\":false}"), std::string::npos);
    EXPECT_NE(request(port, "GET", "/").body.find(">Off (run --install)<"), std::string::npos);

    put_launcher(tool);
    EXPECT_NE(request(port, "GET", "/health").body.find("\"autostart\":true}"), std::string::npos);
    EXPECT_NE(request(port, "GET", "/").body.find(">On<"), std::string::npos);

    AgentProcess restarted({"--port", std::to_string(free_port())}, tool.environment());
    ASSERT_TRUE(restarted.wait_for_output("running in the foreground"));
    EXPECT_NE(
        restarted.output().find("] auto-start: registered \u2014 this agent starts at logon\n"),
        std::string::npos);
    // Only the first run asked for the task: a launcher in place is enough.
    EXPECT_EQ(tool.calls(), (std::vector<std::string>{"/Query|/TN|" + OWN_TASK + "|/XML",
                                                      "/Query|/TN|" + OLD_TASK + "|/XML"}));
}

// ---------------------------------------------------------------------------------------------

const std::string FINAL_NOTE =
    "A currently running agent is NOT stopped by this \u2014 stop it from Task Manager.";

TEST(UninstallCommand, RemovesWhatIsThere) {
    struct Case {
        const char* name;
        bool launcher;
        bool task;
        std::vector<std::string> expected;  // {launcher}, {log}, {task} stand for the names
        ToolBehaviour behaviour = ToolBehaviour::accepts;
    };
    const Case cases[] = {
        {"nothing",
         false,
         false,
         {"No Scheduled Task named \"{task}\" is registered.",
          "Nothing was installed \u2014 nothing to undo."}},
        {"launcher only",
         true,
         false,
         {"Removed the Startup-folder launcher: {launcher}",
          "No Scheduled Task named \"{task}\" is registered."}},
        {"both",
         true,
         true,
         {"Removed the Startup-folder launcher: {launcher}", "Scheduled Task \"{task}\" removed."}},
        {"nothing, with a tool that answers every query with success",
         false,
         false,
         {"No Scheduled Task named \"{task}\" is registered.",
          "Nothing was installed \u2014 nothing to undo."},
         ToolBehaviour::without_query},
    };
    for (const auto& c : cases) {
        StandInSchtasks tool(c.behaviour);
        if (c.launcher)
            put_launcher(tool);
        if (c.task)
            add_own_task(tool);
        // No log was written and no agent answers on the port: neither is mentioned.
        const Finished run =
            run_agent({"--uninstall", "--port", std::to_string(free_port())}, tool.environment());
        EXPECT_EQ(run.exit_status, 0) << c.name;
        std::vector<std::string> expected;
        for (auto line : c.expected) {
            line = std::regex_replace(line, std::regex("\\{launcher\\}"), tool.launcher());
            line = std::regex_replace(line, std::regex("\\{task\\}"), OWN_TASK);
            expected.push_back(
                std::regex_replace(line, std::regex("\\{log\\}"), tool.default_log()));
        }
        EXPECT_EQ(log_messages(run.output), expected) << c.name;
        EXPECT_FALSE(std::filesystem::exists(tool.launcher())) << c.name;
        EXPECT_EQ(tool.task_names(), std::vector<std::string>{}) << c.name;
    }
}

TEST(UninstallCommand, ATaskThatCannotBeRemovedEndsTheRunWithStatus1) {
    StandInSchtasks tool(ToolBehaviour::refuses);
    put_launcher(tool);
    add_own_task(tool);
    const Finished run = run_agent({"--uninstall", "--purge"}, tool.environment());
    EXPECT_EQ(run.exit_status, 1);
    EXPECT_EQ(
        log_messages(run.output),
        (std::vector<std::string>{"Removed the Startup-folder launcher: " + tool.launcher(),
                                  "could not remove the Scheduled Task: ERROR: Access is denied.",
                                  "Run it from an ELEVATED prompt (Run as administrator)."}));
    EXPECT_FALSE(std::filesystem::exists(tool.launcher()));
}

TEST(UninstallCommand, ALauncherThatCannotBeDeletedIsReportedAndTheRunGoesOn) {
    StandInSchtasks tool(ToolBehaviour::accepts);
    // A folder with something in it stands where the script would be: it cannot be deleted.
    std::filesystem::create_directories(tool.launcher() + "/inside");
    const Finished run =
        run_agent({"--uninstall", "--port", std::to_string(free_port())}, tool.environment());
    EXPECT_EQ(run.exit_status, 0);
    const auto lines = log_messages(run.output);
    ASSERT_EQ(lines.size(), 2u) << run.output;
    EXPECT_EQ(lines[0], "Could not delete " + tool.launcher() + " \u2014 remove it manually.");
    EXPECT_EQ(lines[1], "No Scheduled Task named \"" + OWN_TASK + "\" is registered.");
}

TEST(UninstallCommand, PurgeDeletesTheLogAndItsCompanion) {
    StandInSchtasks tool(ToolBehaviour::accepts);
    TempDir logs;
    const std::string log = logs.file("agent.log");
    std::ofstream(log) << "old line\n";
    std::ofstream(logs.file("agent.log.1")) << "older line\n";
    const std::string port = std::to_string(free_port());
    const Finished run =
        run_agent({"--uninstall", "--purge", "--log", log, "--port", port}, tool.environment());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_FALSE(std::filesystem::exists(logs.file("agent.log.1")));
    // The lines logged after the deletion start the file again.
    const auto lines = log_messages(read_file(log));
    EXPECT_EQ(lines, (std::vector<std::string>{"Deleted " + log, "Deleted " + log + ".1"}));
    // Nothing on disk: nothing reported as deleted; the agent's own emptied folder goes.
    StandInSchtasks fresh(ToolBehaviour::accepts);
    const std::string folder = std::filesystem::path(fresh.default_log()).parent_path().string();
    std::filesystem::create_directories(folder);
    const Finished again =
        run_agent({"--uninstall", "--purge", "--port", port}, fresh.environment());
    EXPECT_EQ(again.output.find("] Deleted "), std::string::npos) << again.output;
    EXPECT_NE(again.output.find("] Removed the empty folder " + folder + "\n"), std::string::npos)
        << again.output;
    EXPECT_FALSE(std::filesystem::exists(folder));
}

// The word about a running agent comes only when an agent answers on the port.
TEST(UninstallCommand, MentionsARunningAgentOnlyWhenOneAnswers) {
    StandInSchtasks tool(ToolBehaviour::accepts);
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, tool.environment());
    ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
    const Finished run =
        run_agent({"--uninstall", "--port", std::to_string(port)}, tool.environment());
    EXPECT_EQ(run.exit_status, 0);
    EXPECT_EQ(log_messages(run.output).back(), FINAL_NOTE) << run.output;
}

// ---------------------------------------------------------------------------------------------

// A server on a free port that answers every connection with `reply` and closes, or, with no
// reply, accepts nothing (the kernel still completes the connection).
class FakeServer {
  public:
    explicit FakeServer(std::optional<std::string> reply) {
        platform::start_sockets();
        auto listener = platform::listen_on_loopback(0, 8);
        EXPECT_TRUE(listener.has_value());
        listener_ = std::move(*listener);
        port_ = platform::local_port(listener_);
        if (reply) {
            thread_ = std::thread([this, text = *reply] {
                auto connection = platform::accept_connection(listener_);
                if (!connection)
                    return;
                char buffer[1024];
                (void)platform::receive_some(*connection, buffer);
                (void)platform::send_all(*connection, std::span(text.data(), text.size()));
            });
        }
    }
    ~FakeServer() {
        if (thread_.joinable()) {
            // Unblocks a thread still waiting in accept.
            (void)platform::connect_to_loopback(port_);
            thread_.join();
        }
    }
    std::uint16_t port() const { return port_; }

  private:
    platform::Socket listener_;
    std::uint16_t port_ = 0;
    std::thread thread_;
};

TEST(StatusCommand, ReadyWithTheTaskAndARunningAgent) {
    StandInSchtasks tool(ToolBehaviour::accepts);
    add_own_task(tool);
    TempDir logs;
    const std::string log = logs.file("agent.log");
    std::string text;
    for (int i = 1; i <= 20; ++i) {
        text += "line " + std::to_string(i) + (i % 2 ? "\r\n" : "\n") + " \t\n\n";
    }
    std::ofstream(log) << text;
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, tool.environment());
    ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
    const std::string health = request(port, "GET", "/health").body;
    ASSERT_NE(health.find("\"autostart\":true"), std::string::npos) << health;

    const Finished run =
        run_agent({"--status", "--port", std::to_string(port), "--log", log}, tool.environment());
    EXPECT_EQ(run.exit_status, 0);
    std::string expected = "tavrel-print-agent v" + std::string(VERSION) +
                           " \u2014 status\n\n"
                           "Auto-start at logon\n"
                           "  Scheduled Task: registered (\"" +
                           OWN_TASK +
                           "\")\n\n"
                           "Agent on http://127.0.0.1:" +
                           std::to_string(port) + "\n  answering \u2014 " + health + "\n\nLog (" +
                           log + ")\n";
    for (int i = 9; i <= 20; ++i) {
        expected += "  line " + std::to_string(i) + "\n";
    }
    expected += "\nRESULT: ready \u2014 silent printing from any browser.\n";
    EXPECT_EQ(run.output, expected);
}

TEST(StatusCommand, NotReadyCases) {
    struct Case {
        const char* name;
        std::optional<std::string> reply;  // none: a server that never answers
        bool server;
        bool task;
        bool launcher;
        std::string answer_line;
        int status = 1;
        std::string result = "RESULT: not ready (see above).";
    };
    const Case cases[] = {
        {"no server", std::nullopt, false, true, false,
         "  NOT answering\n  start it: tavrel-print-agent.exe\n"},
        {"silent server", std::nullopt, true, true, true,
         "  NOT answering\n  start it: tavrel-print-agent.exe\n"},
        {"no blank line", "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nok", true, false, true,
         "  NOT answering\n  start it: tavrel-print-agent.exe\n"},
        // An agent started by hand prints now; only its start at logon is missing.
        {"answer without auto-start", "HTTP/1.1 200 OK\r\n\r\n  {\"ok\":true} \r\n", true, false,
         false, "  answering \u2014 {\"ok\":true}\n", 2,
         "RESULT: running, but will not start at logon \u2014 printing works now; run "
         "tavrel-print-agent.exe --install."},
    };
    for (const auto& c : cases) {
        StandInSchtasks tool(ToolBehaviour::accepts);
        if (c.task)
            add_own_task(tool);
        if (c.launcher)
            put_launcher(tool);
        std::optional<FakeServer> server;
        std::uint16_t port = free_port();
        if (c.server) {
            server.emplace(c.reply);
            port = server->port();
        }
        const auto started = std::chrono::steady_clock::now();
        const Finished run =
            run_agent({"--status", "--port", std::to_string(port)}, tool.environment());
        const auto took = std::chrono::steady_clock::now() - started;
        EXPECT_EQ(run.exit_status, c.status) << c.name;
        std::string auto_start;
        if (c.task)
            auto_start += "  Scheduled Task: registered (\"" + OWN_TASK + "\")\n";
        if (c.launcher)
            auto_start += "  Startup folder: installed (" + tool.launcher() + ")\n";
        if (!c.task && !c.launcher)
            auto_start +=
                "  NOT configured \u2014 the agent will not start by itself\n"
                "  fix: tavrel-print-agent.exe --install\n";
        EXPECT_EQ(run.output, "tavrel-print-agent v" + std::string(VERSION) +
                                  " \u2014 status\n\nAuto-start at logon\n" + auto_start +
                                  "\nAgent on http://127.0.0.1:" + std::to_string(port) + "\n" +
                                  c.answer_line + "\nLog (" + tool.default_log() +
                                  ")\n  (no log file yet \u2014 start with --log <file>, or run "
                                  "--install)\n\n" +
                                  c.result + "\n")
            << c.name;
        if (std::string(c.name) == "silent server") {
            EXPECT_GE(took, std::chrono::milliseconds(1400)) << "gave up before the time-out";
        }
    }
}

}  // namespace
}  // namespace tavrel::test
