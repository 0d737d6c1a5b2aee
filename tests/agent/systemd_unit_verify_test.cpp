#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "autostart/systemd_unit.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

const std::vector<std::string> ARGUMENTS = {
    "--hidden",   "--token", "a\"b$c%d`e\\f", "--log", "/home/kassa eins/it's/print-agent.log",
    "--installed"};

// systemd itself reads the unit, where its tool is installed: the quoting holds, and the
// executable (the real agent, in a folder with a space and a non-ASCII letter) is found.
TEST(SystemdUnit, SystemdAcceptsTheUnit) {
    if (std::system("command -v systemd-analyze >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "systemd-analyze is not installed";
    }
    TempDir dir;
    const std::string folder = dir.file("kassa eins/J\u00fcrgen tools");
    std::filesystem::create_directories(folder);
    std::filesystem::copy_file(TAVREL_AGENT_BINARY, folder + "/tavrel-print-agent");
    const std::string unit = dir.file("tavrel-print-agent.service");
    std::ofstream(unit) << systemd_unit_text(folder + "/tavrel-print-agent", ARGUMENTS);
    const std::string command =
        "cd '" + dir.path() + "' && systemd-analyze verify ./tavrel-print-agent.service 2>&1";
    EXPECT_EQ(std::system(command.c_str()), 0) << read_file(unit);
}

}  // namespace
}  // namespace tavrel::test
