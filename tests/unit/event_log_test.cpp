#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>
#include <vector>

#include "event_log/event_log.h"
#include "event_log/event_log_test_seam.h"
#include "platform/files.h"
#include "support/temp_dir.h"

namespace tavrel {
namespace {

using test::read_file;
using test::TempDir;

std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);)
        lines.push_back(line);
    return lines;
}

class EventLog : public ::testing::Test {
  protected:
    void TearDown() override { configure_event_log(std::nullopt, 0); }
    TempDir dir;
};

TEST(EventLogFormat, TimeStampHasFixedWidthFields) {
    EXPECT_EQ(format_log_line({2025, 1, 1, 0, 0, 7}, "hello"), "[2025-01-01 00:00:07] hello");
    EXPECT_EQ(format_log_line({2025, 2, 3, 9, 5, 7}, ""), "[2025-02-03 09:05:07] ");
    EXPECT_EQ(format_log_line({2025, 12, 31, 23, 59, 59}, "x"), "[2025-12-31 23:59:59] x");
}

TEST(EventLogFormat, RotatedCompanionReplacesTheExtension) {
    const std::pair<const char*, const char*> cases[] = {
        {"print-agent.log", "print-agent.log.1"},
        {"jobs.txt", "jobs.log.1"},
        {"jobs", "jobs.log.1"},
        {".agentlog", ".agentlog.log.1"},
        {"/var/some.dir/jobs", "/var/some.dir/jobs.log.1"},
        {"C:\\logs.d\\agent.log", "C:\\logs.d\\agent.log.1"},
        {"a.b.c", "a.b.log.1"},
    };
    for (const auto& [path, rotated] : cases) {
        EXPECT_EQ(rotated_log_path(path), rotated) << path;
    }
}

TEST_F(EventLog, LinesGoToConsoleAndFileWithTimeStamp) {
    const std::string path = dir.file("agent.log");
    configure_event_log(path, 0);
    EXPECT_EQ(current_log_file(), path);
    testing::internal::CaptureStdout();
    log_line("printed 3 bytes");
    const std::string console = testing::internal::GetCapturedStdout();
    const std::regex line(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] printed 3 bytes\n)");
    EXPECT_TRUE(std::regex_match(console, line)) << console;
    EXPECT_EQ(read_file(path), console);
}

TEST_F(EventLog, CreatesMissingFoldersAndRecreatesDeletedFile) {
    const std::string path = dir.file("a/b/c/agent.log");
    configure_event_log(path, 0);
    log_line("first");
    EXPECT_NE(read_file(path).find("] first\n"), std::string::npos);
    std::remove(path.c_str());
    log_line("second");
    EXPECT_EQ(lines_of(read_file(path)).size(), 1u);
}

TEST_F(EventLog, RotatesBeforeTheLineThatFindsTheFileAtTheThreshold) {
    const std::string path = dir.file("agent.log");
    const std::string companion = dir.file("agent.log.1");
    configure_event_log(path, 100);
    // 22 bytes of time stamp + 17 + LF = 40 bytes per line; each message differs, so none folds.
    ASSERT_TRUE(platform::append_to_file(companion, "old generation\n"));
    for (char i = '1'; i <= '3'; ++i)
        log_line(std::string(16, 'm') + i);
    EXPECT_EQ(read_file(path).size(), 120u);
    EXPECT_EQ(read_file(companion), "old generation\n");
    log_line("fourth");
    EXPECT_EQ(read_file(companion).size(), 120u);
    const auto fresh = lines_of(read_file(path));
    ASSERT_EQ(fresh.size(), 1u);
    EXPECT_TRUE(fresh[0].ends_with("] fourth"));
}

TEST_F(EventLog, ZeroThresholdMeansDefault) {
    const std::string path = dir.file("agent.log");
    configure_event_log(path, 0);
    ASSERT_TRUE(platform::append_to_file(path, std::string(1048574, 'x') + "\n"));
    log_line("next");
    EXPECT_FALSE(platform::file_exists(dir.file("agent.log.1")));
    log_line("after");
    EXPECT_TRUE(platform::file_exists(dir.file("agent.log.1")));
}

TEST_F(EventLog, UnwritableLogFileDoesNotDisturbLogging) {
    // A folder in place of the file: every open fails, logging goes on.
    const std::string path = dir.file("taken");
    ASSERT_TRUE(platform::create_parent_folders(dir.file("taken/x")));
    configure_event_log(path, 0);
    testing::internal::CaptureStdout();
    log_line("still echoed");
    EXPECT_NE(testing::internal::GetCapturedStdout().find("still echoed"), std::string::npos);
}

// Concurrent writers across one rotation: nothing is lost or torn, and exactly one rotation
// happens (two rotations would move a nearly empty file over the companion).
TEST_F(EventLog, ConcurrentLinesSurviveOneRotationIntact) {
    const std::string path = dir.file("agent.log");
    constexpr int THREADS = 16;
    constexpr int LINES = 50;
    // Every line is 22 + 8 + 1 = 31 bytes; the threshold falls in the middle of the run.
    configure_event_log(path, 31 * THREADS * LINES / 2);
    testing::internal::CaptureStdout();
    std::vector<std::thread> threads;
    for (int t = 0; t < THREADS; ++t) {
        threads.emplace_back([t] {
            for (int i = 0; i < LINES; ++i) {
                char message[16];
                std::snprintf(message, sizeof message, "t%02d-%04d", t, i);
                log_line(message);
            }
        });
    }
    for (auto& thread : threads)
        thread.join();
    (void)testing::internal::GetCapturedStdout();

    const auto current = lines_of(read_file(path));
    const auto rotated = lines_of(read_file(dir.file("agent.log.1")));
    EXPECT_EQ(current.size() + rotated.size(), static_cast<std::size_t>(THREADS * LINES));
    const std::regex shape(R"(\[[-0-9: ]{19}\] t\d\d-\d{4})");
    for (const auto* lines : {&current, &rotated}) {
        for (const auto& line : *lines)
            EXPECT_TRUE(std::regex_match(line, shape)) << line;
    }
    EXPECT_GE(rotated.size(), static_cast<std::size_t>(THREADS * LINES / 2));
}

// The messages of a log without their time stamps.
std::vector<std::string> messages_of(const std::string& text) {
    std::vector<std::string> messages;
    for (const auto& line : lines_of(text))
        messages.push_back(line.size() > 22 ? line.substr(22) : line);
    return messages;
}

TEST_F(EventLog, RepeatsFoldIntoOneLineButPrintResultsNever) {
    struct Step {
        std::string message;
        bool print_result = false;
    };
    struct Case {
        std::vector<Step> steps;
        std::vector<std::string> logged;  // after a flush
    };
    const Case cases[] = {
        {{{"a"}, {"a"}, {"a"}, {"b"}}, {"a", "last message repeated 2 times", "b"}},
        {{{"a"}, {"b"}, {"a"}}, {"a", "b", "a"}},
        {{{"a"}, {"a"}}, {"a", "last message repeated 1 times"}},
        {{{"printed 1", true}, {"printed 1", true}}, {"printed 1", "printed 1"}},
        {{{"a"}, {"a", true}, {"a"}}, {"a", "a", "a"}},
        {{{"a"}, {"a"}, {"printed", true}, {"a"}},
         {"a", "last message repeated 1 times", "printed", "a"}},
        // Equal ignoring the time stamp only: a message that differs in one byte is its own line.
        {{{"blocked GET /x"}, {"blocked GET /y"}, {"blocked GET /y"}},
         {"blocked GET /x", "blocked GET /y", "last message repeated 1 times"}},
    };
    int n = 0;
    for (const Case& c : cases) {
        const std::string path = dir.file("fold-" + std::to_string(n++) + ".log");
        flush_event_log();  // nothing before this case folds into it
        configure_event_log(path, 0);
        testing::internal::CaptureStdout();
        for (const Step& step : c.steps) {
            if (step.print_result)
                log_print_result(step.message);
            else
                log_line(step.message);
        }
        flush_event_log();
        const std::string console = testing::internal::GetCapturedStdout();
        EXPECT_EQ(messages_of(read_file(path)), c.logged) << n;
        EXPECT_EQ(console, read_file(path));
    }
}

// Repeats that go on are reported at least once per interval (a minute in the agent).
TEST_F(EventLog, RepeatsThatGoOnAreReportedOncePerInterval) {
    const std::string path = dir.file("agent.log");
    configure_event_log(path, 0);
    set_repeat_report_interval(std::chrono::milliseconds(300));
    testing::internal::CaptureStdout();
    log_line("flood");
    log_line("flood");
    log_line("flood");
    std::this_thread::sleep_for(std::chrono::milliseconds(400));
    log_line("flood");  // the interval has passed: reported with this one
    log_line("flood");
    log_line("end");
    (void)testing::internal::GetCapturedStdout();
    set_repeat_report_interval(std::chrono::minutes(1));
    EXPECT_EQ(messages_of(read_file(path)),
              (std::vector<std::string>{"flood", "last message repeated 3 times",
                                        "last message repeated 1 times", "end"}));
}

std::atomic<int> writer_starts_allowed{0};
std::atomic<int> writers_running{0};

// Starts the next `writer_starts_allowed` threads, then refuses; counts the threads that run.
std::expected<void, std::string> start_while_allowed(std::function<void()> work,
                                                     std::size_t stack) {
    if (writer_starts_allowed.fetch_sub(1) <= 0)
        return std::unexpected(std::string("Resource temporarily unavailable (os error 11)"));
    writers_running.fetch_add(1);
    return platform::start_detached_thread(
        [work = std::move(work)] {
            work();
            writers_running.fetch_sub(1);
        },
        stack);
}

// The writers run together or not at all: a writer whose partner could not start ends at once
// instead of waiting for lines that never come to it, and callers go on writing their own lines.
TEST_F(EventLog, WritersStartTogetherOrNotAtAll) {
    const std::string path = dir.file("agent.log");
    configure_event_log(path, 0);
    for (const int allowed : {0, 1}) {
        writer_starts_allowed = allowed;
        start_log_writer_with(start_while_allowed);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
        while (writers_running.load() > 0 && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        EXPECT_EQ(writers_running.load(), 0) << "after " << allowed << " of 2 writers started";
    }
    testing::internal::CaptureStdout();
    log_line("written by its caller");
    const std::string console = testing::internal::GetCapturedStdout();
    EXPECT_NE(console.find("] written by its caller\n"), std::string::npos) << console;
    EXPECT_EQ(read_file(path), console);
}

// With the writers running, a print result is in the file by the time its caller goes on, and
// after every line its own thread logged before it, whether the file writer is busy with a flood
// of other lines or has nothing to do. Run in a child process: the writers, once started, serve
// the rest of the process.
TEST_F(EventLog, PrintResultsAreInTheFileInOrderBeforeTheirCallerGoesOn) {
    const std::string path = dir.file("agent.log");
    const auto check = [&] {
        // Large enough never to rotate: every line stays in the one file read here.
        configure_event_log(path, 1ull << 30);
        set_log_quiet();
        start_log_writer();
        std::atomic<int> early{0};
        std::atomic<bool> flooding{true};
        std::thread flood([&] {
            // In short bursts, so that the writer is often busy but never so far behind that a
            // print result's bounded wait (a second) runs out, even where each write is slow
            // (Wine); and bounded, so that the file the printers read stays small.
            for (int i = 0; flooding.load() && i < 2000; ++i) {
                log_line("flood " + std::to_string(i));
                if (i % 10 == 9)
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
        });
        std::vector<std::thread> printers;
        for (int t = 0; t < 4; ++t) {
            printers.emplace_back([&, t] {
                for (int i = 0; i < 40; ++i) {
                    const std::string job = std::to_string(t) + "-" + std::to_string(i);
                    log_line("before " + job);
                    log_print_result("printed " + job);
                    if (read_file(path).find("] printed " + job + "\n") == std::string::npos)
                        ++early;
                    // Half the time the writer has caught up, so both ways of writing are taken.
                    if (i % 2 == 1)
                        std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
            });
        }
        for (auto& p : printers)
            p.join();
        flooding = false;
        flood.join();
        flush_event_log();
        const auto logged = messages_of(read_file(path));
        int misplaced = 0;
        for (int t = 0; t < 4; ++t) {
            for (int i = 0; i < 40; ++i) {
                const std::string job = std::to_string(t) + "-" + std::to_string(i);
                const auto before = std::find(logged.begin(), logged.end(), "before " + job);
                const auto printed = std::find(logged.begin(), logged.end(), "printed " + job);
                if (before == logged.end() || printed == logged.end() || printed < before ||
                    std::count(logged.begin(), logged.end(), "printed " + job) != 1)
                    ++misplaced;
            }
        }
        std::fprintf(stderr, "early %d misplaced %d\n", early.load(), misplaced);
        std::exit(early == 0 && misplaced == 0 ? 0 : 1);
    };
    EXPECT_EXIT(check(), testing::ExitedWithCode(0), "early 0 misplaced 0");
}

}  // namespace
}  // namespace tavrel
