// The task-scheduler tool runner and the install locations, in this process, with PATH and the
// per-user variables pointed at test folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <optional>

#include "autostart/locations.h"
#include "autostart/schtasks.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

// Sets (or, with none, unsets) an environment variable for one scope.
class ScopedVariable {
  public:
    ScopedVariable(const char* name, const std::optional<std::string>& value) : name_(name) {
        if (const char* old = std::getenv(name)) {
            old_ = old;
        }
        set(value);
    }
    ~ScopedVariable() { set(old_); }
    ScopedVariable(const ScopedVariable&) = delete;
    ScopedVariable& operator=(const ScopedVariable&) = delete;

  private:
    void set(const std::optional<std::string>& value) {
        if (value) {
            ::setenv(name_, value->c_str(), 1);
        } else {
            ::unsetenv(name_);
        }
    }
    const char* name_;
    std::optional<std::string> old_;
};

class SchtasksRunner : public ::testing::Test {
  protected:
    void install_tool(const std::string& body) {
        const std::string path = dir_.file("schtasks");
        std::ofstream(path) << "#!/bin/sh\n" << body;
        ::chmod(path.c_str(), 0755);
    }
    TempDir dir_;
    ScopedVariable path_{"PATH", dir_.path() + ":/usr/bin:/bin"};
};

TEST_F(SchtasksRunner, CapturesBothStreamsAndTheExitCode) {
    install_tool(
        "printf '%s\\n' \"$@\"\n"
        "echo 'ERROR: Access is denied.' >&2\n"
        "exit 1\n");
    const auto run = run_schtasks({"/Create", "/TN", "Tavrel Print Agent", "/F"});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->exit_code, 1u);
    EXPECT_EQ(run->stdout_bytes, "/Create\n/TN\nTavrel Print Agent\n/F\n");
    EXPECT_EQ(run->stderr_bytes, "ERROR: Access is denied.\n");
    EXPECT_EQ(schtasks_failure_text(*run), "/Create /TN Tavrel Print Agent");
}

// Each stream carries far more than a pipe holds: a runner that read one stream to its end
// before the other would wait for ever.
TEST_F(SchtasksRunner, DrainsBothPipesAtOnce) {
    install_tool(
        "head -c 1048576 /dev/zero >&2\n"
        "head -c 1048576 /dev/zero\n"
        "head -c 1048576 /dev/zero >&2\n"
        "read line; exit $((7 + ${#line}))\n");
    const auto run = run_schtasks({});
    ASSERT_TRUE(run.has_value()) << run.error();
    EXPECT_EQ(run->stdout_bytes.size(), 1048576u);
    EXPECT_EQ(run->stderr_bytes.size(), 2u * 1048576u);
    EXPECT_EQ(run->exit_code, 7u);  // the input is the null device
}

TEST_F(SchtasksRunner, AMissingToolIsAnError) {
    const auto run = run_schtasks({"/Query"});
    ASSERT_FALSE(run.has_value());
    EXPECT_EQ(run.error(), "could not run schtasks: No such file or directory (os error 2)");
}

TEST(InstallLocations, FollowTheEnvironmentAtEachCall) {
    struct Case {
        std::optional<std::string> local;
        std::optional<std::string> temp;
        std::optional<std::string> roaming;
        std::string folder;
        std::optional<std::string> launcher;
    };
    const std::string startup =
        "Microsoft/Windows/Start Menu/Programs/Startup/tavrel-print-agent.vbs";
    const Case cases[] = {
        {"/home/k/.local", "/tmp", "/home/k/roaming", "/home/k/.local/Tavrel",
         "/home/k/roaming/" + startup},
        {"/home/k/.local/", std::nullopt, "/r/", "/home/k/.local/Tavrel", "/r/" + startup},
        {std::nullopt, "/var/tmp", std::nullopt, "/var/tmp/Tavrel", std::nullopt},
        {std::nullopt, std::nullopt, "", "./Tavrel", startup},
        {"", "/var/tmp", std::nullopt, "Tavrel", std::nullopt},
    };
    for (const auto& c : cases) {
        const ScopedVariable local("LOCALAPPDATA", c.local);
        const ScopedVariable temp("TEMP", c.temp);
        const ScopedVariable roaming("APPDATA", c.roaming);
        EXPECT_EQ(install_folder(), c.folder);
        EXPECT_EQ(installed_agent_file(), c.folder + "/print-agent.exe");
        EXPECT_EQ(task_definition_file(), c.folder + "/print-agent-task.xml");
        EXPECT_EQ(launcher_file(), c.launcher);
    }
    EXPECT_EQ(current_agent_path().substr(current_agent_path().rfind('/') + 1),
              "tavrel_agent_tests");
}

// The log lies with the agent's state, the service and the autostart entry with the user's
// configuration; a relative XDG variable is invalid and ignored (XDG Base Directory rules).
TEST(InstallLocations, LinuxPlacesFollowTheXdgVariables) {
    struct Case {
        std::optional<std::string> state;
        std::optional<std::string> config;
        std::string log;
        std::string config_folder;
    };
    const Case cases[] = {
        {"/s", "/c", "/s/tavrel/print-agent.log", "/c"},
        {std::nullopt, std::nullopt, "/home/k\u00fc/.local/state/tavrel/print-agent.log",
         "/home/k\u00fc/.config"},
        {"relative", "relative", "/home/k\u00fc/.local/state/tavrel/print-agent.log",
         "/home/k\u00fc/.config"},
        {"/with space/", "/with space/", "/with space/tavrel/print-agent.log", "/with space"},
    };
    const ScopedVariable home("HOME", "/home/k\u00fc");
    for (const auto& c : cases) {
        const ScopedVariable state("XDG_STATE_HOME", c.state);
        const ScopedVariable config("XDG_CONFIG_HOME", c.config);
        EXPECT_EQ(default_log_file(), c.log);
        EXPECT_EQ(user_service_file(),
                  c.config_folder + "/systemd/user/tavrel-print-agent.service");
        EXPECT_EQ(
            user_service_wants_link(),
            c.config_folder + "/systemd/user/default.target.wants/tavrel-print-agent.service");
        EXPECT_EQ(desktop_entry_file(), c.config_folder + "/autostart/tavrel-print-agent.desktop");
    }
}

}  // namespace
}  // namespace tavrel::test
