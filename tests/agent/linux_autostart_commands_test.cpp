// --install, --uninstall and --status of the agent built for Linux: the systemd user service
// where a user manager runs (a stand-in systemctl on PATH, since no user manager can run in this
// container), else the desktop's autostart entry (the real systemctl, which finds no manager,
// and no systemctl at all).
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "agent/agent_process.h"
#include "support/http_client.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

// How the systemctl on PATH behaves.
enum class Systemctl {
    manager,       // a stand-in: a user manager runs; enable and disable make and remove the link
    enable_fails,  // a stand-in: the manager runs, but refuses to enable the unit
    enables_nothing,  // a stand-in: reports the unit enabled, yet makes no link
    no_manager,       // the system's own tool, which finds no user manager in this container
    missing,          // none on PATH
};

constexpr const char* STAND_IN = R"(#!/bin/sh
(IFS='|'; printf '%s\n' "$*") >> "$(dirname "$0")/calls"
[ "$1" = --user ] || { echo "only --user is expected" >&2; exit 9; }
shift
units="$XDG_CONFIG_HOME/systemd/user"
for name; do :; done
case "$1" in
enable)
    [ "$STAND_IN" = enable_fails ] && { echo "Failed to enable unit: Access denied" >&2; exit 1; }
    [ "$STAND_IN" = enables_nothing ] && exit 0
    [ -f "$units/$name" ] || { echo "Failed to enable unit: Unit file $name does not exist." >&2; exit 1; }
    mkdir -p "$units/default.target.wants"
    ln -sf "$units/$name" "$units/default.target.wants/$name"
    echo "Created symlink $units/default.target.wants/$name -> $units/$name." >&2
    ;;
disable)
    rm -f "$units/default.target.wants/$name"
    ;;
esac
exit 0
)";

const std::string SERVICE = "tavrel-print-agent.service";

// A user with a home of its own (a space and a non-ASCII letter in its path), its configuration
// and state folders, and the systemctl it gets.
class LinuxUser {
  public:
    explicit LinuxUser(Systemctl tool) : tool_(tool) {
        std::filesystem::create_directories(bin());
        std::filesystem::create_directories(home());
        // Where an agent that an install started records itself for --stop.
        std::filesystem::create_directories(dir_.file("runtime"));
        ::chmod(dir_.file("runtime").c_str(), 0700);
        if (tool != Systemctl::no_manager && tool != Systemctl::missing) {
            const std::string script = bin() + "/systemctl";
            std::ofstream(script) << STAND_IN;
            ::chmod(script.c_str(), 0755);
        }
    }

    std::map<std::string, std::string> environment() const {
        std::map<std::string, std::string> variables{
            {"HOME", home()},
            {"XDG_CONFIG_HOME", config()},
            {"XDG_STATE_HOME", dir_.file("state")},
            {"STAND_IN", tool_ == Systemctl::enable_fails      ? "enable_fails"
                         : tool_ == Systemctl::enables_nothing ? "enables_nothing"
                                                               : ""},
            // Without systemctl only the (empty) test folder; else the system's tools after it.
            {"PATH", tool_ == Systemctl::missing ? bin() : bin() + ":/usr/bin:/bin"},
            // The system's tool would otherwise find a bus or manager of the machine's user.
            {"DBUS_SESSION_BUS_ADDRESS", ""},
            {"XDG_RUNTIME_DIR", dir_.file("runtime")},
            // Other tests run agents of this same user on nearby ports meanwhile, and within the
            // port range any of them would count as this session's agent: a range of one port
            // keeps each install to its own.
            {"TAVREL_PRINT_AGENT_PORT_COUNT", "1"},
        };
        return variables;
    }

    Finished run(std::vector<std::string> arguments) const {
        return run_agent(arguments, environment());
    }

    // Stops the agent an install started on `port`: whether one was running.
    bool stop(std::uint16_t port) const {
        return run({"--stop", "--port", std::to_string(port)}).exit_status == 0;
    }
    // The process id the agent on `port` recorded; 0 when none.
    pid_t agent_pid(std::uint16_t port) const {
        const std::string text = read_file(dir_.file("runtime") + "/tavrel-print-agent-" +
                                           std::to_string(port) + ".pid");
        return text.empty() ? 0 : static_cast<pid_t>(std::stol(text));
    }

    std::string home() const { return dir_.file("Kasse J\u00fcrgen"); }
    std::string config() const { return home() + "/.config"; }
    std::string unit() const { return config() + "/systemd/user/" + SERVICE; }
    std::string settings() const { return config() + "/tavrel/print-agent.conf"; }
    std::string link() const { return config() + "/systemd/user/default.target.wants/" + SERVICE; }
    std::string entry() const { return config() + "/autostart/tavrel-print-agent.desktop"; }
    std::string log() const { return dir_.file("state") + "/tavrel/print-agent.log"; }

    // The stand-in's calls, the arguments of each joined by "|".
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::istringstream in(read_file(bin() + "/calls"));
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

  private:
    std::string bin() const { return dir_.file("bin"); }
    Systemctl tool_;
    TempDir dir_;
};

bool exists(const std::string& path) {
    return std::filesystem::exists(std::filesystem::symlink_status(path));
}

std::vector<std::string> preamble(const LinuxUser& user, const std::string& exe) {
    return {"installing auto-start for \"Tavrel Print Agent\"", "exe: " + exe,
            "log: " + user.log()};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

std::string line_starting(const std::string& text, const std::string& start) {
    const auto at = text.find("\n" + start);
    return at == std::string::npos ? "" : text.substr(at + 1, text.find('\n', at + 1) - at - 1);
}

// Linux users never read the names of Windows's methods or tools.
void expect_no_windows_words(const std::string& output) {
    for (const char* word : {"Scheduled Task", "Startup folder", "Startup-folder", "elevated",
                             "ELEVATED", "schtasks", ".exe", "Task Manager", "Run key"}) {
        EXPECT_EQ(output.find(word), std::string::npos) << word << " in:\n" << output;
    }
}

// The entry starts nothing before the next login: the install starts the agent itself.
std::vector<std::string> entry_lines(const LinuxUser& user, std::uint16_t port) {
    return {"auto-start installed: " + user.entry(),
            "the agent will start at every desktop login (it is not restarted after a failure)",
            "the agent runs now on http://127.0.0.1:" + std::to_string(port) +
                " (check it with: tavrel-print-agent --status --port " + std::to_string(port) +
                ")"};
}

TEST(LinuxInstallCommand, EnablesAndStartsTheUserServiceWhereAManagerRuns) {
    LinuxUser user(Systemctl::manager);
    const Finished run = user.run({"--install", "--token", "50%$HOME"});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(log_messages(run.output),
              concat(preamble(user, TAVREL_AGENT_BINARY),
                     {"systemd user service enabled and started: " + user.unit(),
                      "the agent runs now, starts at every logon and is restarted after a failure",
                      "see it with:  systemctl --user status tavrel-print-agent"}));
    expect_no_windows_words(run.output);
    EXPECT_EQ(user.calls(),
              (std::vector<std::string>{"--user|daemon-reload", "--user|enable|--now|" + SERVICE}));
    // The settings go to the user's settings file, where "%" and "$" reach the agent as written.
    EXPECT_EQ(
        line_starting(read_file(user.unit()), "ExecStart="),
        "ExecStart=\"" + std::string(TAVREL_AGENT_BINARY) + "\" \"--hidden\" \"--installed\"");
    const std::string settings = read_file(user.settings());
    EXPECT_NE(settings.find("\ntoken = 50%$HOME\nlog = " + user.log() + "\n"), std::string::npos)
        << settings;
    EXPECT_TRUE(exists(user.link()));
    EXPECT_FALSE(exists(user.entry()));

    // The agent and --status see it.
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port)}, user.environment());
    ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
    EXPECT_NE(agent.output().find("] auto-start: registered \u2014 this agent starts at logon\n"),
              std::string::npos);
    EXPECT_NE(request(port, "GET", "/health", {{"x-tavrel-print-token", "50%$HOME"}})
                  .body.find("\"autostart\":true}"),
              std::string::npos);
    const Finished status = user.run({"--status", "--port", std::to_string(port)});
    EXPECT_EQ(status.exit_status, 0) << status.output;
    EXPECT_NE(status.output.find("Auto-start at logon\n  systemd user service: enabled (" +
                                 user.unit() + ")\n\nAgent on"),
              std::string::npos)
        << status.output;
    expect_no_windows_words(status.output);
}

// A second install with other options restarts the running service with them; the same
// install again leaves it running.
TEST(LinuxInstallCommand, ASecondInstallRestartsTheServiceOnlyWhenTheUnitChanged) {
    LinuxUser user(Systemctl::manager);
    ASSERT_EQ(user.run({"--install"}).exit_status, 0);
    ASSERT_EQ(user.run({"--install"}).exit_status, 0);
    ASSERT_EQ(user.run({"--install", "--port", "18080"}).exit_status, 0);
    const std::string reload = "--user|daemon-reload";
    const std::string enable = "--user|enable|--now|" + SERVICE;
    EXPECT_EQ(user.calls(), (std::vector<std::string>{reload, enable, reload, enable, reload,
                                                      enable, "--user|restart|" + SERVICE}));
    EXPECT_NE(read_file(user.settings()).find("\nport = 18080\n"), std::string::npos);
}

TEST(LinuxInstallCommand, FallsBackToTheAutostartEntryWithoutAUserManager) {
    struct Case {
        Systemctl tool;
        std::string reason_start;
    };
    const Case cases[] = {
        {Systemctl::no_manager, "Failed to connect to bus"},
        {Systemctl::missing, "could not run systemctl: No such file or directory (os error 2)"},
        {Systemctl::enable_fails, "Failed to enable unit: Access denied"},
        {Systemctl::enables_nothing, "systemctl reported the service enabled, yet it is not: no " +
                                         SERVICE + " in default.target.wants"},
    };
    for (const auto& c : cases) {
        LinuxUser user(c.tool);
        const std::uint16_t port = free_port();
        const Finished run = user.run({"--install", "--allow-origin", "https://kasse.example",
                                       "--port", std::to_string(port)});
        EXPECT_EQ(run.exit_status, 0) << run.output;
        auto lines = log_messages(run.output);
        ASSERT_EQ(lines.size(), 8u) << run.output;
        const std::string refused = "the systemd user service could not be set up (";
        EXPECT_TRUE(lines[3].starts_with(refused + c.reason_start)) << lines[3];
        EXPECT_TRUE(lines[3].ends_with(").")) << lines[3];
        lines.erase(lines.begin() + 3);
        EXPECT_EQ(lines, concat(concat(preamble(user, TAVREL_AGENT_BINARY),
                                       {"Falling back to the desktop's autostart entry..."}),
                                entry_lines(user, port)));
        expect_no_windows_words(run.output);
        // Nothing of the service is left behind, enabled or not.
        EXPECT_FALSE(exists(user.unit())) << run.output;
        EXPECT_FALSE(exists(user.link())) << run.output;
        EXPECT_EQ(line_starting(read_file(user.entry()), "Exec="),
                  "Exec=\"" + std::string(TAVREL_AGENT_BINARY) + "\" \"--hidden\" \"--installed\"");
        EXPECT_NE(read_file(user.settings())
                      .find("\nport = " + std::to_string(port) +
                            "\nport-count = 1\norigins = https://kasse.example\nlog = " +
                            user.log() + "\n"),
                  std::string::npos)
            << read_file(user.settings());
        // The agent the install started runs with the entry's settings.
        EXPECT_NE(request(port, "GET", "/health").body.find(",\"logFile\":\"" + user.log() + "\""),
                  std::string::npos);
        EXPECT_TRUE(user.stop(port)) << c.reason_start;

        const Finished status = user.run({"--status", "--port", std::to_string(free_port())});
        EXPECT_EQ(status.exit_status, 1);  // nothing answers
        EXPECT_NE(status.output.find("Auto-start at logon\n  autostart entry: installed (" +
                                     user.entry() + ")\n\nAgent on"),
                  std::string::npos)
            << status.output;
        EXPECT_NE(status.output.find("  NOT answering\n  start it: tavrel-print-agent\n"),
                  std::string::npos)
            << status.output;
        expect_no_windows_words(status.output);
    }
}

// The entry starts the agent only at the next login: the install starts it at once, apart from
// the terminal it ran in, unless this user's agent answers already.
TEST(LinuxInstallCommand, TheAutostartEntryInstallStartsTheAgentNow) {
    LinuxUser user(Systemctl::missing);
    const std::uint16_t port = free_port();
    const std::vector<std::string> install{"--install", "--port", std::to_string(port)};
    const Finished run = user.run(install);
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(log_messages(run.output).back(), entry_lines(user, port).back());
    const pid_t pid = user.agent_pid(port);
    ASSERT_GT(pid, 0);
    EXPECT_EQ(::getsid(pid), pid) << "not in a session of its own";
    EXPECT_EQ(std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/fd/1"), "/dev/null");
    const Finished status = user.run({"--status", "--port", std::to_string(port)});
    EXPECT_EQ(status.exit_status, 0) << status.output;

    // Installed again while it runs: the running agent is left alone.
    const Finished again = user.run(install);
    EXPECT_EQ(again.exit_status, 0) << again.output;
    EXPECT_EQ(log_messages(again.output).back(),
              "an agent already answers on http://127.0.0.1:" + std::to_string(port) +
                  "; it keeps running, and the installed settings apply from the next login (or "
                  "after: tavrel-print-agent --stop --port " +
                  std::to_string(port) + ")");
    EXPECT_EQ(user.agent_pid(port), pid);
    EXPECT_TRUE(user.stop(port));
}

TEST(LinuxInstallCommand, OptionsChooseTheMethod) {
    {
        LinuxUser user(Systemctl::missing);
        const Finished run = user.run({"--install", "--no-fallback"});
        EXPECT_EQ(run.exit_status, 1);
        EXPECT_EQ(log_messages(run.output),
                  concat(preamble(user, TAVREL_AGENT_BINARY),
                         {"could not set up the systemd user service: could not run systemctl: "
                          "No such file or directory (os error 2)"}));
        EXPECT_FALSE(exists(user.entry()));
        EXPECT_FALSE(exists(user.unit()));
    }
    {
        LinuxUser user(Systemctl::manager);
        const std::uint16_t port = free_port();
        const Finished run = user.run(
            {"--install", "--startup-folder", "--visible", "--port", std::to_string(port)});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(log_messages(run.output),
                  concat(preamble(user, TAVREL_AGENT_BINARY), entry_lines(user, port)));
        EXPECT_TRUE(user.calls().empty());
        EXPECT_EQ(read_file(user.entry()).find("--hidden"), std::string::npos);
        EXPECT_TRUE(user.stop(port));
    }
    {
        // The service replaces an entry an earlier install left: two methods would start two
        // agents at login.
        LinuxUser user(Systemctl::manager);
        const std::string port = std::to_string(free_port());
        ASSERT_EQ(user.run({"--install", "--startup-folder", "--port", port}).exit_status, 0);
        const Finished run = user.run({"--install", "--port", port});
        EXPECT_EQ(run.exit_status, 0);
        EXPECT_EQ(log_messages(run.output).back(),
                  "Removed the autostart entry of an earlier install: " + user.entry());
        EXPECT_FALSE(exists(user.entry()));
        EXPECT_TRUE(exists(user.link()));
        EXPECT_TRUE(user.stop(static_cast<std::uint16_t>(std::stoi(port))));
    }
}

// A folder with a space and a non-ASCII letter holds the agent; one with a quote cannot be
// named in a unit, so the entry takes over.
TEST(LinuxInstallCommand, ProgramPathsWithSpacesNonAsciiLettersAndQuotes) {
    for (const std::string folder : {"Kassen Software/J\u00fcrgen", "Kasse \"Nord\""}) {
        LinuxUser user(Systemctl::manager);
        const std::string exe = user.home() + "/" + folder + "/tavrel-print-agent";
        std::filesystem::create_directories(std::filesystem::path(exe).parent_path());
        std::filesystem::copy_file(TAVREL_AGENT_BINARY, exe);
        auto environment = user.environment();
        const std::uint16_t port = free_port();
        const Finished run =
            run_agent_program(exe, {"--install", "--port", std::to_string(port)}, environment);
        EXPECT_EQ(run.exit_status, 0) << run.output;
        const auto lines = log_messages(run.output);
        ASSERT_GE(lines.size(), 4u) << run.output;
        EXPECT_EQ(lines[1], "exe: " + exe);
        if (folder.find('"') == std::string::npos) {
            EXPECT_NE(read_file(user.unit()).find("ExecStart=\"" + exe + "\" "), std::string::npos);
            // systemd itself reads the unit, where its tool is installed.
            if (std::system("command -v systemd-analyze >/dev/null 2>&1") == 0) {
                const std::string verify = "cd '" + user.config() +
                                           "/systemd/user' && systemd-analyze verify ./" + SERVICE +
                                           " >/dev/null 2>&1";
                EXPECT_EQ(std::system(verify.c_str()), 0) << read_file(user.unit());
            }
        } else {
            EXPECT_EQ(lines[3],
                      "the systemd user service could not be set up (systemd does not accept a "
                      "quote or a backslash in a program's path).");
            EXPECT_TRUE(user.calls().empty());
            EXPECT_NE(
                read_file(user.entry())
                    .find("Exec=\"" + user.home() + "/Kasse \\\\\"Nord\\\\\"/tavrel-print-agent\""),
                std::string::npos)
                << read_file(user.entry());
            EXPECT_TRUE(user.stop(port));
        }
    }
}

TEST(LinuxInstallCommand, RefusesAValueWithALineBreak) {
    LinuxUser user(Systemctl::manager);
    auto environment = user.environment();
    environment["TAVREL_PRINT_AGENT_TOKEN"] = "abc\nExecStartPre=/bin/rm -rf /";
    const Finished run = run_agent({"--install"}, environment);
    EXPECT_EQ(run.exit_status, 1);
    const auto lines = log_messages(run.output);
    ASSERT_EQ(lines.size(), 4u) << run.output;
    // The token goes to the settings file, whose lines it would break.
    EXPECT_EQ(lines[3], "could not install auto-start: could not write the settings file " +
                            user.settings() +
                            ": a value holds a line break or another control character, blanks "
                            "at its ends, or (in an origin) a comma, which the file cannot keep");
    EXPECT_TRUE(user.calls().empty());
    EXPECT_FALSE(exists(user.unit()));
    EXPECT_FALSE(exists(user.entry()));
}

// Origins that the settings file cannot hold in one line are refused with that reason, and nothing
// is written that the agent would then refuse to start with.
TEST(LinuxInstallCommand, RefusesOriginsTooLongForTheSettingsFile) {
    LinuxUser user(Systemctl::manager);
    auto environment = user.environment();
    std::string origins = "https://kasse-000.example";
    for (int i = 1; i < 200; ++i)
        origins += ",https://kasse-" + std::to_string(1000 + i).substr(1) + ".example";
    environment["TAVREL_PRINT_AGENT_ORIGINS"] = origins;
    const Finished run = run_agent({"--install"}, environment);
    EXPECT_EQ(run.exit_status, 1);
    const auto lines = log_messages(run.output);
    ASSERT_EQ(lines.size(), 4u) << run.output;
    EXPECT_EQ(lines[3], "could not install auto-start: could not write the settings file " +
                            user.settings() +
                            ": a value is too long for the file, whose lines hold at most 4096 "
                            "bytes");
    EXPECT_FALSE(exists(user.settings()));
    EXPECT_FALSE(exists(user.unit()));
    EXPECT_FALSE(exists(user.entry()));
}

// ---------------------------------------------------------------------------------------------

const std::string KEPT_LOG = "Kept the log at {log} (add --purge to delete it).";
const std::string FINAL_NOTE =
    "A running agent that the systemd service did not start is NOT stopped by this \u2014 stop "
    "it with: tavrel-print-agent --stop";

TEST(LinuxUninstallCommand, RemovesWhatIsThere) {
    struct Case {
        const char* name;
        Systemctl tool;
        std::vector<std::string> installs;  // --install runs before, with these options
        std::vector<std::string> expected;  // {unit} {entry} and {log} stand for the paths
        std::vector<std::string> calls;     // of systemctl by the uninstall
    };
    const Case cases[] = {
        // No log was written and no agent answers: neither is mentioned.
        {"nothing", Systemctl::manager, {}, {"Nothing was installed \u2014 nothing to undo."}, {}},
        // The agent the install started writes its log and still runs.
        {"entry",
         Systemctl::no_manager,
         {"--install", "--port", "{port}"},
         {"Removed the autostart entry: {entry}", "Removed the empty folder {autostart}", KEPT_LOG,
          FINAL_NOTE},
         {}},
        {"service",
         Systemctl::manager,
         {"--install"},
         {"systemd user service disabled, stopped and removed: {unit}",
          "Removed the empty folder {config}/systemd/user/default.target.wants",
          "Removed the empty folder {config}/systemd/user",
          "Removed the empty folder {config}/systemd"},
         {"--user|disable|--now|" + SERVICE, "--user|daemon-reload"}},
    };
    for (const auto& c : cases) {
        LinuxUser user(c.tool);
        const std::uint16_t port = free_port();
        if (!c.installs.empty()) {
            auto installs = c.installs;
            std::ranges::replace(installs, std::string("{port}"), std::to_string(port));
            ASSERT_EQ(user.run(installs).exit_status, 0) << c.name;
        }
        const std::size_t calls_before = user.calls().size();
        const Finished run = user.run({"--uninstall", "--port", std::to_string(port)});
        EXPECT_EQ(run.exit_status, 0) << c.name << run.output;
        std::vector<std::string> expected;
        for (std::string line : c.expected) {
            for (const auto& [mark, path] :
                 {std::pair<std::string, std::string>{"{unit}", user.unit()},
                  {"{entry}", user.entry()},
                  {"{autostart}", user.config() + "/autostart"},
                  {"{config}", user.config()},
                  {"{log}", user.log()}}) {
                if (const auto at = line.find(mark); at != std::string::npos)
                    line.replace(at, mark.size(), path);
            }
            expected.push_back(line);
        }
        EXPECT_EQ(log_messages(run.output), expected) << c.name;
        const auto calls = user.calls();
        EXPECT_EQ(
            std::vector<std::string>(calls.begin() + static_cast<long>(calls_before), calls.end()),
            c.calls)
            << c.name;
        expect_no_windows_words(run.output);
        for (const auto& path : {user.unit(), user.link(), user.entry()})
            EXPECT_FALSE(exists(path)) << c.name << " " << path;
        // An agent the entry install started keeps running until --stop.
        EXPECT_EQ(user.stop(port), std::string(c.name) == "entry") << c.name;
    }
}

// A folder that holds anything besides the agent's files stays; so does every folder above it.
TEST(LinuxUninstallCommand, KeepsFoldersThatHoldOtherFiles) {
    LinuxUser user(Systemctl::manager);
    ASSERT_EQ(user.run({"--install"}).exit_status, 0);
    const std::string other_unit = user.config() + "/systemd/user/backup.service";
    std::ofstream(other_unit) << "[Service]\n";
    const std::string other_entry = user.config() + "/autostart/mail.desktop";
    std::filesystem::create_directories(user.config() + "/autostart");
    std::ofstream(other_entry) << "[Desktop Entry]\n";
    std::ofstream(user.entry()) << "[Desktop Entry]\n";
    const Finished run = user.run({"--uninstall", "--port", std::to_string(free_port())});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(
        log_messages(run.output),
        (std::vector<std::string>{
            "Removed the autostart entry: " + user.entry(),
            "systemd user service disabled, stopped and removed: " + user.unit(),
            "Removed the empty folder " + user.config() + "/systemd/user/default.target.wants"}));
    EXPECT_TRUE(exists(other_unit));
    EXPECT_TRUE(exists(other_entry));
}

// --purge deletes what is there and names only that; the agent's state folder goes once it is
// empty, never while a journal is in it.
TEST(LinuxUninstallCommand, PurgeReportsOnlyWhatExisted) {
    struct Case {
        const char* name;
        std::vector<std::string> files;  // in the state folder
        std::vector<std::string> expected;
    };
    const Case cases[] = {
        {"no log",
         {},
         {"Nothing was installed \u2014 nothing to undo.", "Removed the empty folder {state}"}},
        {"a log",
         {"print-agent.log"},
         {"Nothing was installed \u2014 nothing to undo.", "Deleted {state}/print-agent.log",
          "Removed the empty folder {state}"}},
        {"a log, its companion and a journal",
         {"print-agent.log", "print-agent.log.1", "job-ids-17777.journal"},
         {"Nothing was installed \u2014 nothing to undo.", "Deleted {state}/print-agent.log",
          "Deleted {state}/print-agent.log.1"}},
    };
    for (const auto& c : cases) {
        LinuxUser user(Systemctl::missing);
        const std::string state = std::filesystem::path(user.log()).parent_path().string();
        std::filesystem::create_directories(state);
        for (const auto& file : c.files)
            std::ofstream(state + "/" + file) << "line\n";
        const Finished run =
            user.run({"--uninstall", "--purge", "--port", std::to_string(free_port())});
        EXPECT_EQ(run.exit_status, 0) << c.name << run.output;
        std::vector<std::string> expected;
        for (std::string line : c.expected) {
            if (const auto at = line.find("{state}"); at != std::string::npos)
                line.replace(at, 7, state);
            expected.push_back(line);
        }
        EXPECT_EQ(log_messages(run.output), expected) << c.name;
        EXPECT_FALSE(exists(user.log())) << c.name;
        EXPECT_EQ(exists(state), c.files.size() > 1) << c.name;
    }
}

// An enabled service of an earlier session, where no manager runs now (the system's own tool):
// disabling works on the files, only stopping fails, and the files still go.
TEST(LinuxUninstallCommand, RemovesTheServiceAlsoWhereNoManagerRuns) {
    LinuxUser user(Systemctl::no_manager);
    std::filesystem::create_directories(std::filesystem::path(user.link()).parent_path());
    std::ofstream(user.unit())
        << "[Service]\nExecStart=/bin/true\n[Install]\nWantedBy=default.target\n";
    std::filesystem::create_symlink(user.unit(), user.link());
    const Finished run = user.run({"--uninstall", "--purge"});
    EXPECT_EQ(run.exit_status, 0) << run.output;
    EXPECT_EQ(log_messages(run.output).front(),
              "systemd user service disabled, stopped and removed: " + user.unit());
    EXPECT_FALSE(exists(user.unit()));
    EXPECT_FALSE(exists(user.link()));
}

TEST(LinuxStatusCommand, SaysWhatIsMissing) {
    struct Case {
        const char* name;
        bool unit;
        std::string expected;
    };
    const Case cases[] = {
        {"nothing", false,
         "Auto-start at logon\n  NOT configured \u2014 the agent will not start by itself\n"
         "  fix: tavrel-print-agent --install\n"},
        {"unit not enabled", true,
         "Auto-start at logon\n  systemd user service: NOT enabled ({unit})\n"
         "  fix: tavrel-print-agent --install\n"},
    };
    for (const auto& c : cases) {
        LinuxUser user(Systemctl::missing);
        if (c.unit) {
            std::filesystem::create_directories(std::filesystem::path(user.unit()).parent_path());
            std::ofstream(user.unit()) << "[Service]\n";
        }
        const std::uint16_t port = free_port();
        AgentProcess agent({"--port", std::to_string(port)}, user.environment());
        ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
        const Finished run = user.run({"--status", "--port", std::to_string(port)});
        EXPECT_EQ(run.exit_status, 2) << c.name;  // answering, but not starting by itself
        std::string expected = c.expected;
        if (const auto at = expected.find("{unit}"); at != std::string::npos)
            expected.replace(at, 6, user.unit());
        EXPECT_NE(run.output.find(expected + "\nAgent on http://127.0.0.1:" + std::to_string(port) +
                                  "\n  answering"),
                  std::string::npos)
            << c.name << "\n"
            << run.output;
        EXPECT_NE(run.output.find("\nRESULT: running, but will not start at logon \u2014 printing "
                                  "works now; run tavrel-print-agent --install.\n"),
                  std::string::npos)
            << run.output;
        expect_no_windows_words(run.output);
    }
}

// An agent started by hand with --log: --status shows that agent's log, not the auto-started
// agent's, and says that printing works now although nothing starts the agent at logon.
TEST(LinuxStatusCommand, ShowsTheLogOfAnAgentStartedByHand) {
    LinuxUser user(Systemctl::missing);
    TempDir logs;
    const std::string log = logs.file("by hand.log");
    const std::uint16_t port = free_port();
    AgentProcess agent({"--port", std::to_string(port), "--log", log}, user.environment());
    ASSERT_TRUE(agent.wait_for_output("running in the foreground")) << agent.output();
    // Web pages never learn the path; a local program does.
    EXPECT_EQ(
        request(port, "GET", "/health", {{"Origin", "http://localhost:3000"}}).body.find("logFile"),
        std::string::npos);
    EXPECT_NE(request(port, "GET", "/health").body.find(",\"logFile\":\"" + log + "\""),
              std::string::npos);
    // The log's own writer thread may still be on its way to the file.
    for (int i = 0;
         i < 100 && read_file(log).find("running in the foreground") == std::string::npos; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    const Finished run = user.run({"--status", "--port", std::to_string(port)});
    EXPECT_EQ(run.exit_status, 2) << run.output;
    EXPECT_NE(run.output.find("\nLog (" + log + ")\n  ["), std::string::npos) << run.output;
    EXPECT_NE(run.output.find(" listening on http://127.0.0.1:" + std::to_string(port) + "\n"),
              std::string::npos)
        << run.output;
    EXPECT_EQ(run.output.find("no log file yet"), std::string::npos) << run.output;
    EXPECT_TRUE(run.output.ends_with(
        "\nRESULT: running, but will not start at logon \u2014 printing works now; run "
        "tavrel-print-agent --install.\n"))
        << run.output;
}

}  // namespace
}  // namespace tavrel::test
