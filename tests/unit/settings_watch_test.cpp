#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "platform/files.h"
#include "settings/settings_watch.h"
#include "support/event_log_fixture.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

class SettingsWatchTest : public EventLogFixture {
  protected:
    void write_settings(const std::string& text) {
        const std::string fresh = folder_.file("incoming.conf");
        std::ofstream(fresh, std::ios::binary | std::ios::trunc) << text;
        // Windows refuses to replace a file while a reader has it open: a moment later it works.
        for (int attempt = 0; attempt < 100; ++attempt) {
            if (platform::rename_replacing(fresh, path()))
                return;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        FAIL() << "could not rename " << fresh << " over " << path();
    }
    std::string path() const { return folder_.file("print-agent.conf"); }

  private:
    TempDir folder_;
};

// Connection threads ask for the settings while an administrator replaces the file again and
// again: each request sees one whole set of settings (a token and its own origin together), and
// once the replacing stops every thread sees the last one.
TEST_F(SettingsWatchTest, ThreadsAskingWhileTheFileIsReplacedSeeWholeSettings) {
    write_settings("token = t0\norigins = https://t0.example\n");
    AgentConfig base;
    base.token = "t0";
    base.extra_origins = {"https://t0.example"};
    AgentOptions started;
    started.token = base.token;
    started.extra_origins = base.extra_origins;
    SettingsWatch watch(SettingsSource{.path = path(),
                                       .look_at_start = look_at_settings(path()),
                                       .before_file = AgentOptions{}},
                        started, base);
    EXPECT_EQ(watch.current(), nullptr);  // unchanged: the settings the agent started with

    std::atomic<bool> replacing{true};
    std::atomic<int> torn{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&] {
            while (replacing.load()) {
                const auto now = watch.current();
                const AgentConfig& config = now ? *now : base;
                if (config.extra_origins.size() != 1 ||
                    config.extra_origins[0] != "https://" + config.token + ".example")
                    torn.fetch_add(1);
            }
        });
    }
    constexpr int LAST = 40;
    for (int i = 1; i <= LAST; ++i) {
        const std::string token = "t" + std::to_string(i);
        write_settings("token = " + token + "\norigins = https://" + token + ".example\n");
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    replacing.store(false);
    for (auto& thread : threads)
        thread.join();
    EXPECT_EQ(torn.load(), 0);
    const auto last = watch.current();
    ASSERT_NE(last, nullptr);
    EXPECT_EQ(last->token, "t" + std::to_string(LAST));
    EXPECT_EQ(last->extra_origins, std::vector<std::string>{"https://t40.example"});
    // One line per change the threads saw, never one per request.
    const std::string log = logged();
    EXPECT_GE(count_logged(log, "took new settings from " + path()), 1u);
    EXPECT_LE(count_logged(log, "took new settings from " + path()),
              static_cast<std::size_t>(LAST));
    EXPECT_EQ(count_logged(log, "took new settings from " + path() +
                                    ": token required, added origins: https://t40.example"),
              1u)
        << log;

    // Back to the settings of the start: the base itself again.
    write_settings("token = t0\norigins = https://t0.example\n");
    EXPECT_EQ(watch.current(), nullptr);
}

}  // namespace
}  // namespace tavrel::test
