#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "http/job_ids.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
    JobIdStore::Clock::time_point now{};
    std::function<JobIdStore::Clock::time_point()> source() {
        return [this] { return now; };
    }
};

const JobIdStore::Scope SHOP = std::string("https://shop.tavrelpos.com");
const JobIdStore::Scope OTHER = std::string("http://localhost:3000");
const JobIdStore::Scope NO_ORIGIN = std::nullopt;

void print(JobIdStore& store, const JobIdStore::Scope& scope, const std::string& id,
           std::size_t bytes = 10) {
    ASSERT_FALSE(store.claim(scope, id).has_value()) << id;
    store.finish(scope, id, PrintedJob{"tcp", bytes});
}

TEST(JobIdFormat, LettersDigitsAndFourMarksUpTo64) {
    const std::pair<std::string, bool> cases[] = {
        {"a", true},
        {"order-1042_B.2:3", true},
        {std::string(64, 'x'), true},
        {std::string(65, 'x'), false},
        {"", false},
        {"with space", false},
        {"slash/no", false},
        {"caf\xC3\xA9", false},
        {"line\nbreak", false},
        {"550e8400-e29b-41d4-a716-446655440000", true},
    };
    for (const auto& [id, valid] : cases)
        EXPECT_EQ(valid_job_id(id), valid) << id;
}

TEST(JobIdStore, PrintedIdGivesTheFirstAnswerWithinItsScopeOnly) {
    ManualClock clock;
    JobIdStore store(clock.source());
    print(store, SHOP, "A", 768);
    const auto again = store.claim(SHOP, "A");
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->transport, "tcp");
    EXPECT_EQ(again->bytes, 768u);
    // Another origin, and requests without one, have scopes of their own.
    EXPECT_FALSE(store.claim(OTHER, "A").has_value());
    store.finish(OTHER, "A", std::nullopt);
    EXPECT_FALSE(store.claim(NO_ORIGIN, "A").has_value());
    store.finish(NO_ORIGIN, "A", PrintedJob{"spooler", 5});
    EXPECT_EQ(store.claim(NO_ORIGIN, "A")->transport, "spooler");
    EXPECT_EQ(store.claim(std::string(""), "A"), std::nullopt);
}

TEST(JobIdStore, FailedPrintLeavesNoTrace) {
    JobIdStore store;
    EXPECT_FALSE(store.claim(SHOP, "B").has_value());
    store.finish(SHOP, "B", std::nullopt);
    EXPECT_FALSE(store.claim(SHOP, "B").has_value());
    store.finish(SHOP, "B", std::nullopt);
    EXPECT_EQ(store.remembered(), 0u);
}

TEST(JobIdStore, IdsAreForgottenAfterTenMinutes) {
    ManualClock clock;
    JobIdStore store(clock.source());
    print(store, SHOP, "old");
    clock.now += 5min;
    print(store, SHOP, "newer");
    clock.now += 5min - 1s;
    EXPECT_TRUE(store.claim(SHOP, "old").has_value());
    clock.now += 1s;
    EXPECT_FALSE(store.claim(SHOP, "old").has_value()) << "ten minutes have passed";
    store.finish(SHOP, "old", std::nullopt);
    EXPECT_TRUE(store.claim(SHOP, "newer").has_value());
    EXPECT_EQ(store.remembered(), 1u);
}

TEST(JobIdStore, AtMost1024IdsTheOldestGoFirst) {
    ManualClock clock;
    JobIdStore store(clock.source());
    for (std::size_t i = 0; i < JOB_ID_CAPACITY + 3; ++i) {
        clock.now += 1ms;
        print(store, i % 2 == 0 ? SHOP : NO_ORIGIN, "job-" + std::to_string(i));
    }
    EXPECT_EQ(store.remembered(), JOB_ID_CAPACITY);
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(store.claim(i % 2 == 0 ? SHOP : NO_ORIGIN, "job-" + std::to_string(i)))
            << "job-" << i << " should be forgotten";
    }
    EXPECT_TRUE(store.claim(NO_ORIGIN, "job-3").has_value());
    EXPECT_TRUE(store.claim(SHOP, "job-1026").has_value());
}

// A second request with an id being printed waits for the first: a duplicate if it printed, the
// printer of the job if it failed.
TEST(JobIdStore, ConcurrentRequestWaitsForTheOneHoldingTheId) {
    for (const bool first_prints : {true, false}) {
        JobIdStore store;
        ASSERT_FALSE(store.claim(SHOP, "C").has_value());
        std::atomic<bool> second_done{false};
        auto second = std::async(std::launch::async, [&] {
            auto result = store.claim(SHOP, "C");
            second_done.store(true);
            return result;
        });
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(second_done.load()) << "the second request must wait";
        store.finish(SHOP, "C", first_prints ? std::optional(PrintedJob{"tcp", 3}) : std::nullopt);
        const auto result = second.get();
        EXPECT_EQ(result.has_value(), first_prints);
        if (!first_prints)
            store.finish(SHOP, "C", PrintedJob{"tcp", 4});
        EXPECT_TRUE(store.claim(SHOP, "C").has_value());
    }
}

TEST(JobIdStore, HoldForgetsAnUnfinishedPrint) {
    JobIdStore store;
    ASSERT_FALSE(store.claim(SHOP, "D").has_value());
    { JobIdHold hold(store, SHOP, "D"); }
    ASSERT_FALSE(store.claim(SHOP, "D").has_value());
    {
        JobIdHold hold(store, SHOP, "D");
        hold.printed({"spooler", 9});
    }
    EXPECT_EQ(store.claim(SHOP, "D")->bytes, 9u);
}

}  // namespace
}  // namespace tavrel
