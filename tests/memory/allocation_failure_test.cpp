// Memory that runs out where the agent must go on: releasing a job id (from a destructor, where
// an escaping exception would end the process) keeps the store's word on the id. A separate
// program, because it replaces the global operator new to make allocations fail on demand.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>
#include <new>
#include <optional>
#include <string>

#include "jobs/job_ids.h"
#include "support/temp_dir.h"

namespace {

// Allocations on the thread that sets this fail, as they do when memory has run out.
thread_local bool allocations_fail = false;

void* allocate(std::size_t size) {
    if (allocations_fail)
        throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size))
        return block;
    throw std::bad_alloc();
}

class FailingAllocations {
  public:
    FailingAllocations() { allocations_fail = true; }
    ~FailingAllocations() { allocations_fail = false; }
    FailingAllocations(const FailingAllocations&) = delete;
    FailingAllocations& operator=(const FailingAllocations&) = delete;
};

}  // namespace

void* operator new(std::size_t size) {
    return allocate(size);
}
void* operator new[](std::size_t size) {
    return allocate(size);
}
void operator delete(void* pointer) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer) noexcept {
    std::free(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    std::free(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    std::free(pointer);
}

namespace tavrel {
namespace {

const JobIdStore::Scope PAGE = std::string("http://localhost:3000");

// What a claim of `id` gives, or none when it is still held after a while (a retry would wait
// for ever).
std::optional<std::optional<EarlierJob>> claim_within(JobIdStore& store, const std::string& id) {
    auto claimed = std::async(std::launch::async, [&] { return store.claim(PAGE, id).earlier; });
    if (claimed.wait_for(std::chrono::seconds(5)) != std::future_status::ready)
        return std::nullopt;
    return claimed.get();
}

TEST(AllocationFailure, ReleasingAJobIdWithoutMemoryKeepsItsWord) {
    for (const bool journalled : {false, true}) {
        SCOPED_TRACE(journalled ? "with a journal" : "in memory only");
        test::TempDir dir;
        JobIdStore store;
        if (journalled)
            open_job_journal(store, dir.file("jobs.journal"), false);

        // A printed job stays printed: a retry with its id answers as a duplicate.
        ASSERT_FALSE(store.claim(PAGE, "printed-job").earlier.has_value());
        std::optional<JobIdHold> hold;
        hold.emplace(store, PAGE, "printed-job");
        hold->printed({"tcp", 42});
        {
            const FailingAllocations no_memory;
            hold.reset();
        }
        const auto printed = claim_within(store, "printed-job");
        ASSERT_TRUE(printed.has_value()) << "the printed job's id is still held";
        ASSERT_TRUE(printed->has_value()) << "a retry would print the job again";
        EXPECT_FALSE((*printed)->maybe_printed);
        EXPECT_EQ((*printed)->transport, "tcp");
        EXPECT_EQ((*printed)->bytes, 42u);

        // A failed job is let go: a retry with its id prints.
        ASSERT_FALSE(store.claim(PAGE, "failed-job").earlier.has_value());
        hold.emplace(store, PAGE, "failed-job");
        {
            const FailingAllocations no_memory;
            hold.reset();
        }
        const auto failed = claim_within(store, "failed-job");
        ASSERT_TRUE(failed.has_value()) << "the failed job's id is still held";
        EXPECT_FALSE(failed->has_value());
        store.finish(PAGE, "failed-job", std::nullopt);
    }
}

}  // namespace
}  // namespace tavrel
