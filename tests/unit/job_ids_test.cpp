/*
 * Exercises a store that remembers print jobs by origin and id, so that a repeated request gets
 * the first outcome instead of a second print. A claim either returns that outcome or leaves the
 * id held, and a held id must be settled through finish, finish_maybe_printed or a JobIdHold.
 * Until then another claim of it blocks, which is why the tests settle an id before the same
 * thread claims it again. Where age or order of use matters, time comes from a clock moved by
 * hand.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "jobs/job_ids.h"
#include "support/temp_dir.h"

namespace tavrel {
namespace {

using namespace std::chrono_literals;

// A clock the test moves by hand.
struct ManualClock {
    JobIdStore::Clock::time_point now{};
    // The function reads now through this, so a store sees each later change of the clock. The
    // clock must therefore outlive the store and stay where it is; the tests declare it first.
    std::function<JobIdStore::Clock::time_point()> source() {
        return [this] { return now; };
    }
};

const JobIdStore::Scope SHOP = std::string("https://shop.tavrelpos.com");
const JobIdStore::Scope OTHER = std::string("http://localhost:3000");
const JobIdStore::Scope NO_ORIGIN = std::nullopt;

// Claims an id that must be new and settles it as printed. The ASSERT returns from this helper
// alone, so after a failed claim finish is skipped but the calling test goes on.
void print(JobIdStore& store, const JobIdStore::Scope& scope, const std::string& id,
           std::size_t bytes = 10) {
    ASSERT_FALSE(store.claim(scope, id).earlier.has_value()) << id;
    store.finish(scope, id, PrintedJob{"tcp", bytes});
}

TEST(JobIdFormat, LettersDigitsAndFourMarksUpTo64) {
    // Both sides of the length limit are here: 64 characters pass, 65 do not. The accepted marks
    // are '-', '_', '.' and ':'.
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
    // 768 differs from the helper's default of 10, so the check below shows that the size given
    // here came back.
    print(store, SHOP, "A", 768);
    const auto again = store.claim(SHOP, "A").earlier;
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->transport, "tcp");
    EXPECT_EQ(again->bytes, 768u);
    // Another origin, and requests without one, have scopes of their own.
    EXPECT_FALSE(store.claim(OTHER, "A").earlier.has_value());
    // Settling with no job releases the id without remembering it.
    store.finish(OTHER, "A", std::nullopt);
    EXPECT_FALSE(store.claim(NO_ORIGIN, "A").earlier.has_value());
    store.finish(NO_ORIGIN, "A", PrintedJob{"spooler", 5});
    EXPECT_EQ(store.claim(NO_ORIGIN, "A").earlier->transport, "spooler");
    EXPECT_EQ(store.claim(std::string(""), "A").earlier, std::nullopt);
}

TEST(JobIdStore, FailedPrintLeavesNoTrace) {
    JobIdStore store;
    EXPECT_FALSE(store.claim(SHOP, "B").earlier.has_value());
    store.finish(SHOP, "B", std::nullopt);
    EXPECT_FALSE(store.claim(SHOP, "B").earlier.has_value());
    store.finish(SHOP, "B", std::nullopt);
    EXPECT_EQ(store.remembered(), 0u);
}

TEST(JobIdStore, IdsAreForgottenAfterTenMinutes) {
    ManualClock clock;
    JobIdStore store(clock.source());
    print(store, SHOP, "old");
    clock.now += 5min;
    print(store, SHOP, "newer");
    // "old" is now 9 min 59 s old and still known. The hit does not renew it: one second later, at
    // exactly ten minutes, it is gone, while "newer" is five minutes old.
    clock.now += 5min - 1s;
    EXPECT_TRUE(store.claim(SHOP, "old").earlier.has_value());
    clock.now += 1s;
    EXPECT_FALSE(store.claim(SHOP, "old").earlier.has_value()) << "ten minutes have passed";
    store.finish(SHOP, "old", std::nullopt);
    EXPECT_TRUE(store.claim(SHOP, "newer").earlier.has_value());
    EXPECT_EQ(store.remembered(), 1u);
}

// Bounds per origin: a page printing more than 1,024 jobs forgets its own oldest ids, never the
// ids of another page.
TEST(JobIdStore, AtMost1024IdsPerOriginTheOldestGoFirst) {
    ManualClock clock;
    JobIdStore store(clock.source());
    print(store, OTHER, "till-sale");
    print(store, NO_ORIGIN, "no-origin-sale");
    // Prints 1,027 jobs, job-0 to job-1026, so the first three must go. The 1 ms steps give each a
    // distinct age and add up to about a second, far from expiry.
    for (std::size_t i = 0; i < JOB_ID_CAPACITY + 3; ++i) {
        clock.now += 1ms;
        print(store, SHOP, "job-" + std::to_string(i));
    }
    // 1,024 ids of the shop plus one each for the two other scopes: 1,026.
    EXPECT_EQ(store.remembered(), JOB_ID_CAPACITY + 2);
    for (std::size_t i = 0; i < 3; ++i) {
        const std::string id = "job-" + std::to_string(i);
        EXPECT_FALSE(store.claim(SHOP, id).earlier) << id << " should be forgotten";
        // Settled as failed, so the probe adds no id. Recorded as printed, it would push out
        // job-3, now the oldest, which is checked next.
        store.finish(SHOP, id, std::nullopt);
    }
    EXPECT_TRUE(store.claim(SHOP, "job-3").earlier.has_value());
    EXPECT_TRUE(store.claim(SHOP, "job-1026").earlier.has_value());
    EXPECT_TRUE(store.claim(OTHER, "till-sale").earlier.has_value());
    EXPECT_TRUE(store.claim(NO_ORIGIN, "no-origin-sale").earlier.has_value());
}

// At most 64 origins: a new one makes the least recently used go, but never one whose job is
// printing now.
TEST(JobIdStore, AtMost64OriginsTheLeastRecentlyUsedGoes) {
    ManualClock clock;
    JobIdStore store(clock.source());
    const auto origin = [](std::size_t i) {
        return JobIdStore::Scope("http://localhost:" + std::to_string(3000 + i));
    };
    ASSERT_FALSE(store.claim(origin(0), "printing-now").earlier);  // held, the oldest use of all
    // Origins 1 to 63 join the held origin 0, which fills all 64 places.
    for (std::size_t i = 1; i < JOB_ID_ORIGINS; ++i) {
        clock.now += 1ms;
        print(store, origin(i), "sale");
    }
    clock.now += 1ms;
    EXPECT_TRUE(store.claim(origin(1), "sale").earlier.has_value());  // origin 1 is used again
    clock.now += 1ms;
    // Origin 64 is the 65th. Origin 0 is older but held, and the repeated claim above renewed
    // origin 1, which leaves origin 2 as the one to go.
    print(store, origin(JOB_ID_ORIGINS), "sale");  // one origin too many: origin 2 goes
    EXPECT_TRUE(store.claim(origin(1), "sale").earlier.has_value());
    // These checks must come before the claim for origin 2, which needs a place again and can make
    // another origin go.
    for (std::size_t i = 3; i <= JOB_ID_ORIGINS; ++i)
        EXPECT_TRUE(store.claim(origin(i), "sale").earlier.has_value()) << i;
    EXPECT_FALSE(store.claim(origin(2), "sale").earlier) << "the least recently used origin goes";
    store.finish(origin(2), "sale", std::nullopt);
    store.finish(origin(0), "printing-now", PrintedJob{"tcp", 1});
    EXPECT_TRUE(store.claim(origin(0), "printing-now").earlier.has_value());
}

// A second request with an id being printed waits for the first: a duplicate if it printed, the
// printer of the job if it failed.
TEST(JobIdStore, ConcurrentRequestWaitsForTheOneHoldingTheId) {
    for (const bool first_prints : {true, false}) {
        JobIdStore store;
        ASSERT_FALSE(store.claim(SHOP, "C").earlier.has_value());
        std::atomic<bool> second_done{false};
        // The future is declared after the store and the flag, so it is destroyed first, and its
        // destructor waits for the thread that uses them.
        auto second = std::async(std::launch::async, [&] {
            auto result = store.claim(SHOP, "C").earlier;
            second_done.store(true);
            return result;
        });
        // Gives the other thread time to reach its claim. A late start cannot fail the check
        // below, since the flag is set after claim returns.
        std::this_thread::sleep_for(100ms);
        EXPECT_FALSE(second_done.load()) << "the second request must wait";
        store.finish(SHOP, "C", first_prints ? std::optional(PrintedJob{"tcp", 3}) : std::nullopt);
        const auto result = second.get();
        EXPECT_EQ(result.has_value(), first_prints);
        // After a failure the waiting claim came back empty and now holds the id. It is settled
        // here, from another thread than the one that claimed it; otherwise the next claim would
        // wait forever.
        if (!first_prints)
            store.finish(SHOP, "C", PrintedJob{"tcp", 4});
        EXPECT_TRUE(store.claim(SHOP, "C").earlier.has_value());
    }
}

TEST(JobIdStore, HoldForgetsAnUnfinishedPrint) {
    JobIdStore store;
    ASSERT_FALSE(store.claim(SHOP, "D").earlier.has_value());
    { JobIdHold hold(store, SHOP, "D"); }
    // This claim returns because the hold, destroyed without a call to printed, released the id.
    ASSERT_FALSE(store.claim(SHOP, "D").earlier.has_value());
    {
        JobIdHold hold(store, SHOP, "D");
        hold.printed({"spooler", 9});
    }
    EXPECT_EQ(store.claim(SHOP, "D").earlier->bytes, 9u);
}

// A job whose printer failed after bytes of it went out: its id is kept, so a retry (also one
// that was waiting for it, and one after a restart) is told it may have printed, never printed.
TEST(JobIdStore, IdOfAJobThatMayHavePrintedIsKeptAsSuchUntilItExpires) {
    ManualClock clock;
    test::TempDir dir;
    const std::string journal = dir.file("job-ids.journal");
    {
        JobIdStore store(clock.source());
        open_job_journal(store, journal, false);
        ASSERT_FALSE(store.claim(SHOP, "E").earlier.has_value());
        // Whether this claim starts before or after the hold ends, it must get the same answer, so
        // no sleep is needed.
        auto waiting =
            std::async(std::launch::async, [&] { return store.claim(SHOP, "E").earlier; });
        {
            JobIdHold hold(store, SHOP, "E");
            hold.maybe_printed();
        }
        for (const auto& earlier : {waiting.get(), store.claim(SHOP, "E").earlier}) {
            ASSERT_TRUE(earlier.has_value());
            EXPECT_TRUE(earlier->maybe_printed);
            EXPECT_EQ(earlier->why, UnknownOutcome::delivery_failed);
        }
        EXPECT_EQ(store.remembered(), 1u);
        EXPECT_FALSE(store.claim(OTHER, "E").earlier.has_value())
            << "another origin's id is its own";
        store.finish(OTHER, "E", std::nullopt);
        // Moves the clock by exactly the memory time, the first moment at which the id counts as
        // forgotten.
        clock.now += JOB_ID_MEMORY;
        EXPECT_FALSE(store.claim(SHOP, "E").earlier.has_value()) << "ten minutes have passed";
        store.finish(SHOP, "E", std::nullopt);
        ASSERT_FALSE(store.claim(SHOP, "F").earlier.has_value());
        store.finish_maybe_printed(SHOP, "F");
    }
    // Opened after the block above has destroyed the first store, because a journal still held by
    // one opener refuses a second.
    JobIdStore next;
    open_job_journal(next, journal, false);
    const auto after_restart = next.claim(SHOP, "F").earlier;
    ASSERT_TRUE(after_restart.has_value());
    EXPECT_TRUE(after_restart->maybe_printed);
    EXPECT_FALSE(next.claim(SHOP, "E").earlier.has_value()) << "forgotten before the restart";
}

}  // namespace
}  // namespace tavrel
