#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "http/request_gate.h"
#include "lifecycle/apps_entry.h"
#include "lifecycle/upgrade.h"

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
        {"DisplayVersion", std::string("1.0.0")},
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

TEST(Upgrade, TheRunningCopyIsSetAsideNextToItself) {
    EXPECT_EQ(set_aside_file("C:\\T\\print-agent.exe"), "C:\\T\\print-agent.exe.old");
}

}  // namespace
}  // namespace tavrel
