#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/environment.h"
#include "printing/printer_enumeration.h"
#include "printing/printer_names.h"

namespace tavrel {
namespace {

struct NormalizeCase {
    const char* label;
    std::vector<std::string> input;
    PrinterNameList expected;
};

void PrintTo(const NormalizeCase& c, std::ostream* out) {
    *out << c.label;
}

class NormalizePrinterNames : public testing::TestWithParam<NormalizeCase> {};

TEST_P(NormalizePrinterNames, GivesTheExpectedList) {
    EXPECT_EQ(normalize_printer_names(GetParam().input), GetParam().expected);
}

// "\u3000" is the ideographic space, "\u00a0" the no-break space: blank, but not ASCII.
INSTANTIATE_TEST_SUITE_P(
    Cases, NormalizePrinterNames,
    testing::Values(
        NormalizeCase{"EmptyList", {}, {}},
        NormalizeCase{"UpperCaseBeforeLowerCase", {"b", "B", "a"}, {"B", "a", "b"}},
        NormalizeCase{"NonAsciiAfterAscii",
                      {"\u00c4rzte", "Zebra", "zebra"},
                      {"Zebra", "zebra", "\u00c4rzte"}},
        NormalizeCase{
            "DuplicatesOnce", {"Bar", "Kitchen", "Bar", "Kitchen", "Bar"}, {"Bar", "Kitchen"}},
        NormalizeCase{"EmptyNameDropped", {"", "Bar"}, {"Bar"}},
        NormalizeCase{"SpacesOnlyDropped", {"   ", "Bar", " \t\r\n"}, {"Bar"}},
        NormalizeCase{"UnicodeSpaceOnlyDropped", {"\u3000", "Bar", "\u00a0\u3000 "}, {"Bar"}},
        NormalizeCase{"LeadingSpacesKept", {"Bar", "  Bar"}, {"  Bar", "Bar"}},
        NormalizeCase{"TrailingSpaceIsAnotherName", {"Bar ", "Bar"}, {"Bar", "Bar "}},
        NormalizeCase{"LeadingUnicodeSpaceKept", {"\u3000Bar", "Bar"}, {"Bar", "\u3000Bar"}},
        NormalizeCase{
            "InnerSpacesKept", {"Front  Desk", "Front Desk"}, {"Front  Desk", "Front Desk"}}),
    [](const testing::TestParamInfo<NormalizeCase>& param_info) {
        return std::string(param_info.param.label);
    });

void expect_sorted_without_duplicates(const PrinterNameList& names) {
    EXPECT_TRUE(std::is_sorted(names.begin(), names.end())) << testing::PrintToString(names);
    EXPECT_EQ(std::adjacent_find(names.begin(), names.end()), names.end())
        << testing::PrintToString(names);
}

// The CI creates these queues before the tests run (scripts/cups-test-server.sh). With a second
// name such as "Receipt_B" next to "kitchen_a", byte order differs from the case-insensitive
// order in which CUPS keeps its queues, so the sorting is checked as well.
class InstalledPrinters : public testing::Test {
  protected:
    void SetUp() override {
        if (platform::environment_variable("TAVREL_TEST_PRINTER").value_or("").empty()) {
            GTEST_SKIP() << "TAVREL_TEST_PRINTER is not set: start a test print server "
                            "(scripts/cups-test-server.sh start NAME) and name its queue in it";
        }
        for (const char* variable : {"TAVREL_TEST_PRINTER", "TAVREL_TEST_PRINTER_2"}) {
            if (std::string name = platform::environment_variable(variable).value_or("");
                !name.empty()) {
                queues_.push_back(std::move(name));
            }
        }
    }

    std::vector<std::string> queues_;
};

TEST_F(InstalledPrinters, ListContainsTheTestQueuesSortedAndOnce) {
    const auto printers = enumerate_printers();
    ASSERT_TRUE(printers.has_value()) << printers.error();
    for (const std::string& queue : queues_) {
        EXPECT_EQ(std::count(printers->begin(), printers->end(), queue), 1)
            << queue << " in " << testing::PrintToString(*printers);
    }
    expect_sorted_without_duplicates(*printers);
}

TEST_F(InstalledPrinters, ConcurrentCallsEachGetTheFullList) {
    constexpr int kThreads = 8;
    constexpr int kCallsPerThread = 5;
    std::vector<std::vector<std::expected<PrinterNameList, std::string>>> results(kThreads);
    {
        std::vector<std::jthread> threads;
        for (auto& thread_results : results) {
            threads.emplace_back([&thread_results] {
                for (int call = 0; call < kCallsPerThread; ++call) {
                    thread_results.push_back(enumerate_printers());
                }
            });
        }
    }
    for (const auto& thread_results : results) {
        ASSERT_EQ(thread_results.size(), static_cast<size_t>(kCallsPerThread));
        for (const auto& printers : thread_results) {
            ASSERT_TRUE(printers.has_value()) << printers.error();
            for (const std::string& queue : queues_) {
                EXPECT_EQ(std::count(printers->begin(), printers->end(), queue), 1) << queue;
            }
            expect_sorted_without_duplicates(*printers);
        }
    }
}

#ifndef _WIN32
// libcups reads CUPS_SERVER once per thread, so the call runs on a thread of its own; a socket
// path that cannot exist keeps the attempt off the network.
TEST(EnumeratePrintersCups, UnreachableSchedulerIsOneLineNamingCups) {
    constexpr const char* kMissingSocket = "/nonexistent-tavrel-scheduler/cups.sock";
    const std::string saved = platform::environment_variable("CUPS_SERVER").value_or("");
    const bool had_saved = std::getenv("CUPS_SERVER") != nullptr;
    ASSERT_EQ(setenv("CUPS_SERVER", kMissingSocket, 1), 0);
    std::expected<PrinterNameList, std::string> printers;
    std::thread([&printers] { printers = enumerate_printers(); }).join();
    if (had_saved) {
        setenv("CUPS_SERVER", saved.c_str(), 1);
    } else {
        unsetenv("CUPS_SERVER");
    }

    ASSERT_FALSE(printers.has_value()) << testing::PrintToString(*printers);
    EXPECT_TRUE(printers.error().starts_with("Could not list the CUPS printers: "))
        << printers.error();
    EXPECT_NE(printers.error().find(kMissingSocket), std::string::npos) << printers.error();
    EXPECT_NE(printers.error().find(PRINT_SYSTEM_UNREACHABLE), std::string::npos)
        << printers.error();
    EXPECT_EQ(printers.error().find_first_of("\r\n"), std::string::npos) << printers.error();
}
#endif

}  // namespace
}  // namespace tavrel
