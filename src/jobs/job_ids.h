#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <expected>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "jobs/job_id.h"
#include "jobs/job_journal.h"

namespace tavrel {

// How long printed job ids are remembered, how many for each requesting origin, and for how many
// origins: a page printing thousands of jobs cannot make another page's retry print again.
inline constexpr auto JOB_ID_MEMORY = std::chrono::minutes(10);
inline constexpr std::size_t JOB_ID_CAPACITY = 1024;
inline constexpr std::size_t JOB_ID_ORIGINS = 64;

// What a printed job answered first.
struct PrintedJob {
    std::string transport;
    std::size_t bytes = 0;
};

// Why nobody knows whether an id's job printed.
enum class UnknownOutcome {
    agent_restarted,  // its bytes were going out when an earlier run of the agent ended
    delivery_failed,  // its printer failed after bytes of it had gone out
};

// What an id already stands for: a printed job, or (`maybe_printed`) one nobody knows the outcome
// of.
struct EarlierJob {
    std::string transport;
    std::size_t bytes = 0;
    bool maybe_printed = false;
    UnknownOutcome why = UnknownOutcome::agent_restarted;  // with `maybe_printed`
};

// What claiming an id gives: the earlier job it stands for, or the hold on it (then `finish` is
// due) and whether the hold is safe from a restart.
struct JobIdClaim {
    std::optional<EarlierJob> earlier;
    // With a hold: why its "sending" record is not in the journal on the disk, when it is not. A
    // restart would forget the id, and a retry after it would print again.
    std::optional<std::string> not_recorded;
};

// Job ids printed per requesting origin (no Origin is a scope of its own), so that a page retrying
// a job after a lost answer never prints it twice. With a journal, every change is in its file
// before the caller goes on, so this holds across restarts too.
class JobIdStore {
  public:
    using Clock = std::chrono::steady_clock;
    using Scope = std::optional<std::string>;

    explicit JobIdStore(std::function<Clock::time_point()> now = Clock::now);
    JobIdStore(const JobIdStore&) = delete;
    JobIdStore& operator=(const JobIdStore&) = delete;

    // The earlier job when the id is known in its scope. Otherwise the caller now holds the id
    // (journalled as being sent, and with a flushing journal on the disk, before this returns)
    // and must call `finish`; a request holding it makes others with the same id wait here.
    JobIdClaim claim(const Scope& scope, const std::string& id);
    // Ends a hold: a printed job is remembered, a failed one is forgotten so a retry prints.
    // Never throws: running out of memory here costs at most the journal's record.
    void finish(const Scope& scope, const std::string& id,
                std::optional<PrintedJob> printed) noexcept;
    // Ends a hold whose job failed after bytes of it went out: the id is remembered as maybe
    // printed, so a retry is refused rather than printed a second time. The journal keeps the
    // job's "sending" record as its last word, which reads as maybe printed after a restart too.
    void finish_maybe_printed(const Scope& scope, const std::string& id) noexcept;

    // A held id whose print was cut off while its bytes were going out (the agent is ending): it
    // is kept as one that may have printed, and the hold's end no longer changes it.
    void keep_as_maybe_printed(const Scope& scope, const std::string& id) noexcept;

    std::size_t remembered() const;

    // Takes over what `records` (read from `journal`) say about the last ten minutes, rewrites the
    // journal with only that, and records every change in it from now on.
    std::expected<void, std::string> use_journal(JobJournal journal,
                                                 const std::vector<JournalRecord>& records,
                                                 std::int64_t unix_now_ms);
    // Takes over what `records` say about the last ten minutes without a journal to record new
    // ids in: `problem` says why (reported for every new id, and by `journal_problem`).
    void use_without_journal(const std::vector<JournalRecord>& records, std::int64_t unix_now_ms,
                             std::string problem);

    // Why job ids are not being saved now, for /health, the status page and --status; none while
    // they are, and for a store never meant to keep them beyond its process.
    std::optional<std::string> journal_problem() const;

  private:
    // maybe_printed: after a restart; delivery_failed: the printer failed in this run.
    enum class State { printing, printed, maybe_printed, delivery_failed };
    struct Entry {
        State state = State::printing;
        PrintedJob job;
        Clock::time_point at;
        std::int64_t unix_ms = 0;  // for the journal, which outlives the steady clock
    };
    struct OriginIds {
        std::map<std::string, Entry> entries;
        std::deque<std::string> remembered;  // the ids not printing now, oldest first
        Clock::time_point last_used;
    };

    void end_hold(const Scope& scope, const std::string& id, std::optional<PrintedJob> printed,
                  bool maybe_printed) noexcept;
    void forget_old(Clock::time_point now);
    OriginIds& origin_for(const Scope& scope, Clock::time_point now);
    void remember(OriginIds& origin, const std::string& id, Entry entry);
    void take_over(const std::vector<JournalRecord>& records, std::int64_t unix_now_ms);
    // Appends a record (compacting the file when it has grown) and gives its number.
    std::expected<std::uint64_t, std::string> record(JournalEvent event, const Scope& scope,
                                                     const std::string& id, std::int64_t unix_ms,
                                                     const PrintedJob* job);
    void note_write_failure(const std::string& error);
    void compact();
    std::vector<JournalRecord> snapshot() const;

    std::function<Clock::time_point()> now_;
    mutable std::mutex mutex_;
    std::condition_variable finished_;
    std::map<Scope, OriginIds> origins_;
    std::optional<JobJournal> journal_;
    // Why new ids are not being saved: no journal to use, or its last write failed.
    std::optional<std::string> journal_problem_;
    // The current run of failed writes has been logged; a saved id ends the run.
    bool journal_failing_ = false;
    bool compaction_failing_ = false;
    std::size_t next_compaction_ = 0;  // with a failed compaction: not before this many records
};

// Holds an id for one print; forgets it unless `printed` or `maybe_printed` was called, on every
// path.
class JobIdHold {
  public:
    JobIdHold(JobIdStore& store, JobIdStore::Scope scope, std::string id)
        : store_(store), scope_(std::move(scope)), id_(std::move(id)) {}
    JobIdHold(const JobIdHold&) = delete;
    JobIdHold& operator=(const JobIdHold&) = delete;
    ~JobIdHold() {
        if (maybe_printed_ && !printed_)
            store_.finish_maybe_printed(scope_, id_);
        else
            store_.finish(scope_, id_, std::move(printed_));
    }
    void printed(PrintedJob job) { printed_ = std::move(job); }
    void maybe_printed() { maybe_printed_ = true; }

  private:
    JobIdStore& store_;
    JobIdStore::Scope scope_;
    std::string id_;
    std::optional<PrintedJob> printed_;
    bool maybe_printed_ = false;
};

// Opens the journal at `path` for `store`, waiting a few seconds for an agent that is ending to
// let go of it. Logs one line when records were damaged, or when the journal cannot be used and
// job ids stay in memory only; the agent serves either way.
void open_job_journal(JobIdStore& store, const std::string& path, bool flush);

}  // namespace tavrel
