// Group commit: records written while a flush runs share the next flush, and a record is never
// reported on the disk by a flush that began before it was written.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include "jobs/group_commit.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// A flush that waits until the test lets it finish, and counts how often it ran.
class HeldFlush {
  public:
    GroupCommit::Flush flush() {
        return [this]() -> std::expected<void, std::string> {
            std::unique_lock lock(mutex_);
            ++started_;
            changed_.notify_all();
            changed_.wait(lock, [this] { return released_ >= started_; });
            if (fail_)
                return std::unexpected(std::string("disk gone"));
            return {};
        };
    }
    // Waits (bounded) until `count` flushes have started.
    bool wait_started(int count) {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, 5s, [&] { return started_ >= count; });
    }
    void release_one(bool fail = false) {
        const std::lock_guard lock(mutex_);
        fail_ = fail;
        ++released_;
        changed_.notify_all();
    }
    int started() {
        const std::lock_guard lock(mutex_);
        return started_;
    }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    int started_ = 0;
    int released_ = 0;
    bool fail_ = false;
};

TEST(GroupCommit, RecordsWrittenDuringAFlushShareTheNextOne) {
    GroupCommit commits;
    HeldFlush disk;
    const std::uint64_t first = commits.written();
    auto first_done =
        std::async(std::launch::async, [&] { return commits.wait_durable(first, disk.flush()); });
    ASSERT_TRUE(disk.wait_started(1));
    // Five more jobs write their records while the first flush runs: it may not cover them.
    std::vector<std::future<std::expected<void, std::string>>> later;
    for (int i = 0; i < 5; ++i) {
        const std::uint64_t number = commits.written();
        later.push_back(std::async(std::launch::async, [&, number] {
            return commits.wait_durable(number, disk.flush());
        }));
    }
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(disk.started(), 1) << "the others wait for the running flush";
    for (auto& job : later)
        EXPECT_EQ(job.wait_for(0ms), std::future_status::timeout) << "not on the disk yet";
    disk.release_one();
    EXPECT_TRUE(first_done.get().has_value());
    ASSERT_TRUE(disk.wait_started(2));
    disk.release_one();
    for (auto& job : later)
        EXPECT_TRUE(job.get().has_value());
    EXPECT_EQ(disk.started(), 2) << "one flush for all five";
    EXPECT_EQ(commits.flushes(), 2u);
    // Already on the disk: no flush at all.
    EXPECT_TRUE(commits.wait_durable(first, disk.flush()).has_value());
    EXPECT_EQ(commits.flushes(), 2u);
}

TEST(GroupCommit, AFailedFlushFailsEveryRecordItCovered) {
    GroupCommit commits;
    HeldFlush disk;
    const std::uint64_t a = commits.written();
    const std::uint64_t b = commits.written();
    auto first =
        std::async(std::launch::async, [&] { return commits.wait_durable(a, disk.flush()); });
    ASSERT_TRUE(disk.wait_started(1));
    disk.release_one(true);
    EXPECT_EQ(first.get().error(), "disk gone");
    EXPECT_EQ(commits.wait_durable(b, disk.flush()).error(), "disk gone") << "b was written before";
    // A record written after the failure gets a flush of its own, which may succeed.
    const std::uint64_t c = commits.written();
    auto third =
        std::async(std::launch::async, [&] { return commits.wait_durable(c, disk.flush()); });
    ASSERT_TRUE(disk.wait_started(2));
    disk.release_one();
    EXPECT_TRUE(third.get().has_value());
}

TEST(GroupCommit, AChangeWaitsForTheRunningFlushAndCanMakeEverythingDurable) {
    GroupCommit commits;
    HeldFlush disk;
    const std::uint64_t a = commits.written();
    auto flushing =
        std::async(std::launch::async, [&] { return commits.wait_durable(a, disk.flush()); });
    ASSERT_TRUE(disk.wait_started(1));
    const std::uint64_t b = commits.written();
    std::atomic<bool> changed = false;
    auto change = std::async(std::launch::async, [&] {
        commits.while_no_flush([&] {
            changed = true;
            return true;  // the file was replaced by a flushed copy of everything
        });
    });
    std::this_thread::sleep_for(100ms);
    EXPECT_FALSE(changed) << "the file is not touched while a flush uses it";
    disk.release_one();
    change.get();
    EXPECT_TRUE(changed);
    EXPECT_TRUE(flushing.get().has_value());
    EXPECT_TRUE(commits.wait_durable(b, disk.flush()).has_value());
    EXPECT_EQ(disk.started(), 1) << "the replaced file needs no flush for b";
}

}  // namespace
}  // namespace tavrel
