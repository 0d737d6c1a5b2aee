#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "build_settings.h"
#include "http/request_gate.h"
#include "lifecycle/all_users_install.h"
#include "lifecycle/apps_entry.h"
#include "lifecycle/install_command.h"
#include "lifecycle/one_click_install.h"
#include "lifecycle/status_command.h"
#include "lifecycle/upgrade.h"
#include "options/options.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "settings/user_settings.h"
#include "support/event_log_fixture.h"
#include "support/temp_dir.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

TEST(RequestGate, AStopWaitsForTheRequestsUnderWayAndAdmitsNoNewOne) {
    RequestGate gate;
    auto first = std::make_unique<GateTicket>(gate);
    ASSERT_TRUE(first->admitted());
    std::thread finisher([&] {
        std::this_thread::sleep_for(200ms);
        first.reset();
    });
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.close_and_wait(5000ms), 0u);
    EXPECT_GE(std::chrono::steady_clock::now() - started, 150ms);
    finisher.join();
    EXPECT_FALSE(GateTicket(gate).admitted());
}

TEST(RequestGate, AStopGivesUpAfterItsLimitAndCountsWhatIsLeft) {
    RequestGate gate;
    const GateTicket a(gate);
    const GateTicket b(gate);
    const auto started = std::chrono::steady_clock::now();
    EXPECT_EQ(gate.close_and_wait(100ms), 2u);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

TEST(AppsEntry, ValuesForTheInstalledCopy) {
    // Forward slashes: the folder part is the same for the Windows and the Linux build.
    const std::string exe = "C:/Users/Kassa/AppData/Local/Tavrel/print-agent.exe";
    struct Expected {
        std::string name;
        std::variant<std::string, std::uint32_t> data;
    };
    const Expected expected[] = {
        {"DisplayName", std::string("Tavrel Print Agent")},
        {"DisplayVersion", std::string(VERSION)},
        {"Publisher", std::string("Tavrel")},
        {"InstallLocation", std::string("C:/Users/Kassa/AppData/Local/Tavrel")},
        {"DisplayIcon", exe + ",0"},
        {"EstimatedSize", std::uint32_t{1025}},  // 1 MiB and one byte, rounded up to KiB
        {"NoModify", std::uint32_t{1}},
        {"NoRepair", std::uint32_t{1}},
        {"UninstallString", "\"" + exe + "\" --remove"},
        {"QuietUninstallString", "\"" + exe + "\" --remove --quiet"},
    };
    const auto values = apps_entry_values(exe, 1024 * 1024 + 1);
    ASSERT_EQ(values.size(), std::size(expected));
    for (std::size_t i = 0; i < values.size(); ++i) {
        EXPECT_EQ(values[i].name, expected[i].name);
        EXPECT_EQ(values[i].data, expected[i].data) << expected[i].name;
    }
}

TEST(AppsEntry, TheAllUsersEntryIsNamedApartAndRemovesForAllUsers) {
    const std::string exe = "C:/Program Files/Tavrel/print-agent.exe";
    const auto own = apps_entry_values(exe, 4096);
    const auto machine = machine_apps_entry_values(exe, 4096);
    ASSERT_EQ(machine.size(), own.size());
    for (std::size_t i = 0; i < machine.size(); ++i) {
        const std::string& name = machine[i].name;
        ASSERT_EQ(name, own[i].name);
        if (name == "DisplayName")
            EXPECT_EQ(machine[i].data,
                      (decltype(machine[i].data){"Tavrel Print Agent (all users)"}));
        else if (name == "UninstallString")
            EXPECT_EQ(machine[i].data,
                      (decltype(machine[i].data){"\"" + exe + "\" --remove --all-users"}));
        else if (name == "QuietUninstallString")
            EXPECT_EQ(machine[i].data,
                      (decltype(machine[i].data){"\"" + exe + "\" --remove --all-users --quiet"}));
        else
            EXPECT_EQ(machine[i].data, own[i].data) << name;
    }
}

TEST(Upgrade, TheRunningCopyIsSetAsideNextToItself) {
    EXPECT_EQ(set_aside_file("C:\\T\\print-agent.exe"), "C:\\T\\print-agent.exe.old");
}

// The settings go to the user's settings file, which the install writes: the registered command
// line is the same short one whatever they are.
TEST(AutostartArguments, LeaveTheSettingsToTheSettingsFile) {
    AgentOptions every;
    every.visible = true;
    every.port = 8080;
    every.port_count = 250;
    every.token = "t0k en";
    every.extra_origins = {"https://a.example", "https://b.example"};
    every.log_file = "D:\\logs\\agent.log";
    every.log_max_bytes = 5000;
    // Mode flags and console settings are never passed on.
    every.install = every.startup_folder = every.no_fallback = every.purge = every.quiet = true;
    EXPECT_EQ(autostart_arguments(every), (std::vector<std::string>{"--installed"}));
    const SettingsValues kept = installed_settings(every);
    EXPECT_EQ(kept.port, 8080);
    EXPECT_EQ(kept.port_count, 250);
    EXPECT_EQ(kept.token, "t0k en");
    EXPECT_EQ(kept.origins, every.extra_origins);
    EXPECT_EQ(kept.log_file, "D:\\logs\\agent.log");
    EXPECT_EQ(kept.log_max_bytes, 5000u);

    AgentOptions plain;
    plain.log_file = "agent.log";
    EXPECT_EQ(autostart_arguments(plain), (std::vector<std::string>{"--hidden", "--installed"}));
}

// Each user's agent logs into that user's own folder: the install's log path (the
// administrator's) is left out, whatever the install was given; --all-users tells the agent.
TEST(AllUsersArguments, CarryTheSettingsWithoutTheLogPath) {
    AgentOptions options;
    options.port = 8080;
    options.token = "t0k en";
    options.extra_origins = {"https://a.example"};
    options.log_max_bytes = 5000;
    for (const std::optional<std::string>& log :
         {std::optional<std::string>(), std::optional<std::string>("D:\\logs\\agent.log")}) {
        options.log_file = log;
        EXPECT_EQ(
            all_users_autostart_arguments(options),
            (std::vector<std::string>{"--hidden", "--port", "8080", "--token", "t0k en",
                                      "--allow-origin", "https://a.example", "--log-max-bytes",
                                      "5000", "--installed", "--all-users"}));
    }
}

TEST(OneClickTexts, NameThePortTheAgentAnswersOnAndTheInstalledProgram) {
    const std::string installed = "C:\\Users\\kasse\\AppData\\Local\\Tavrel\\print-agent.exe";
    struct Case {
        std::uint16_t port;
        std::string address;
    };
    for (const Case& c :
         {Case{17777, "http://127.0.0.1:17777/"}, Case{17779, "http://127.0.0.1:17779/"},
          Case{8080, "http://127.0.0.1:8080/"}}) {
        const std::string text = one_click_success_text(c.port, installed);
        EXPECT_EQ(text,
                  "Print agent installed successfully.\n\nIt is now running in the background and "
                  "will start automatically at every logon (no console window).\n\nStatus page:  " +
                      c.address + "\nHealth check: " + c.address + "health\n\nRun  \"" + installed +
                      "\" --status  any time to check it.");
    }
    EXPECT_EQ(one_click_failure_text(installed),
              "The print agent could not finish setting up auto-start.\n\nOpen Command Prompt and "
              "run:\n\"" +
                  installed + "\" --status\nfor the exact error and next step.");
    EXPECT_EQ(one_click_failure_text(installed).find("tavrel-print-agent.exe"), std::string::npos);
}

TEST(SamePath, ComparesComponentsExactlyExceptTheDriveLetter) {
    struct Case {
        const char* a;
        const char* b;
        bool same;
    };
    const Case cases[] = {
        {"C:\\Users\\kassa\\AppData\\Local\\Tavrel\\print-agent.exe",
         "c:\\Users\\kassa\\AppData\\Local\\Tavrel\\print-agent.exe", true},
        {"C:\\Users\\Kassa\\print-agent.exe", "C:\\Users\\kassa\\print-agent.exe", false},
        {"C:\\a\\b.exe", "C:/a//b.exe", true},
        {"C:\\a\\b.exe", "D:\\a\\b.exe", false},
        {"C:\\a\\b.exe", "C:\\a\\b.exe\\c", false},
        {"Z:\\home\\x\\Downloads\\tavrel-print-agent.exe",
         "C:\\users\\x\\AppData\\Local\\Tavrel\\print-agent.exe", false},
        {"\\a\\b", "a\\b", false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(same_path(c.a, c.b), c.same) << c.a << " vs " << c.b;
    }
}

TEST(StatusLog, ShowsTheLastNonBlankLinesAsStored) {
    std::string log;
    for (int i = 1; i <= 20; ++i) {
        log += "  line " + std::to_string(i) + " \r\n\n \t \r\n";
    }
    const auto tail = log_tail(log, 12);
    ASSERT_EQ(tail.size(), 12u);
    EXPECT_EQ(tail.front(), "  line 9 ");
    EXPECT_EQ(tail.back(), "  line 20 ");
    EXPECT_EQ(log_tail("one\ntwo", 12), (std::vector<std::string>{"one", "two"}));
    EXPECT_TRUE(log_tail("\n \n\r\n", 12).empty());
    EXPECT_TRUE(log_tail("valid\n\xC3(\n", 12).empty());
}

using UpgradeLog = test::EventLogFixture;

TEST_F(UpgradeLog, ACopyThatCannotBeSetAsideSaysWhy) {
    const test::TempDir dir;
    const std::string target = platform::join_path(dir.path(), "print-agent.exe");  // not there
    const AgentOptions options;
    EXPECT_EQ(upgrade_running_agent(options, platform::join_path(dir.path(), "new.exe"), target),
              1);
    // 2 is ENOENT and ERROR_FILE_NOT_FOUND alike.
    const std::string expected = "upgrade failed: could not move " + target + " aside to " +
                                 set_aside_file(target) + ": " + platform::os_error_text(2);
    EXPECT_NE(logged().find(expected), std::string::npos) << logged();
}

}  // namespace
}  // namespace tavrel
