#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavrel {

// How long, and how many, printed job ids are remembered (memory only: a restart forgets them).
inline constexpr auto JOB_ID_MEMORY = std::chrono::minutes(10);
inline constexpr std::size_t JOB_ID_CAPACITY = 1024;
inline constexpr std::size_t MAX_JOB_ID_LENGTH = 64;
inline constexpr std::string_view INVALID_JOB_ID =
    "Invalid jobId: use 1 to 64 letters, digits, '-', '_', '.' or ':'.";

// 1 to 64 characters from A-Z, a-z, 0-9, '-', '_', '.', ':'.
bool valid_job_id(std::string_view id);

// What a printed job answered first.
struct PrintedJob {
    std::string transport;
    std::size_t bytes = 0;
};

// Job ids printed per requesting origin (no Origin is a scope of its own), so that a page retrying
// a job after a lost answer never prints it twice.
class JobIdStore {
  public:
    using Clock = std::chrono::steady_clock;
    using Scope = std::optional<std::string>;

    explicit JobIdStore(std::function<Clock::time_point()> now = Clock::now)
        : now_(std::move(now)) {}
    JobIdStore(const JobIdStore&) = delete;
    JobIdStore& operator=(const JobIdStore&) = delete;

    // The first answer when the id was printed in its scope. Otherwise the caller now holds the id
    // and must call `finish`; a request holding it makes others with the same id wait here.
    std::optional<PrintedJob> claim(const Scope& scope, const std::string& id);
    // Ends a hold: a printed job is remembered, a failed one is forgotten so a retry prints.
    void finish(const Scope& scope, const std::string& id, std::optional<PrintedJob> printed);

    std::size_t remembered() const;

  private:
    using Key = std::pair<Scope, std::string>;
    struct Entry {
        bool printing = true;
        PrintedJob job;
        Clock::time_point printed_at;
    };
    void forget_old(Clock::time_point now);

    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::map<Key, Entry> entries_;
    std::deque<std::pair<Clock::time_point, Key>> printed_order_;  // oldest first
};

// Holds an id for one print; forgets it unless `printed` was called, on every path.
class JobIdHold {
  public:
    JobIdHold(JobIdStore& store, JobIdStore::Scope scope, std::string id)
        : store_(store), scope_(std::move(scope)), id_(std::move(id)) {}
    JobIdHold(const JobIdHold&) = delete;
    JobIdHold& operator=(const JobIdHold&) = delete;
    ~JobIdHold() { store_.finish(scope_, id_, std::move(printed_)); }
    void printed(PrintedJob job) { printed_ = std::move(job); }

  private:
    JobIdStore& store_;
    JobIdStore::Scope scope_;
    std::string id_;
    std::optional<PrintedJob> printed_;
};

}  // namespace tavrel
