#include "jobs/job_ids.h"

#include <algorithm>
#include <new>

#include "event_log/event_log.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

// An agent that was just ended may still hold the journal for a moment (Windows releases the
// locks of an ended process "depending upon available system resources").
constexpr unsigned JOURNAL_LOCK_WAIT_MS = 3000;
constexpr unsigned JOURNAL_LOCK_RETRY_MS = 100;
// The file is rewritten with only the live ids once this many more records than there are live
// ids were appended since it was last rewritten: at most about three records a live id.
constexpr std::size_t JOURNAL_SLACK_RECORDS = 1024;

std::int64_t unix_now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

JobIdStore::JobIdStore(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

JobIdClaim JobIdStore::claim(const Scope& scope, const std::string& id) {
    std::optional<std::uint64_t> number;
    JobIdClaim claimed;
    {
        std::unique_lock lock(mutex_);
        while (true) {
            const auto now = now_();
            forget_old(now);
            OriginIds& origin = origin_for(scope, now);
            const auto found = origin.entries.find(id);
            if (found == origin.entries.end()) {
                Entry& entry = origin.entries[id];
                entry.at = now;
                entry.unix_ms = unix_now_ms();
                if (journal_) {
                    auto recorded =
                        record(JournalEvent::sending, scope, id, entry.unix_ms, nullptr);
                    if (recorded)
                        number = *recorded;
                    else
                        claimed.not_recorded = journal_problem_;
                } else {
                    claimed.not_recorded = journal_problem_;
                }
                break;
            }
            if (found->second.state == State::printed)
                return {EarlierJob{found->second.job.transport, found->second.job.bytes, false},
                        {}};
            if (found->second.state == State::maybe_printed)
                return {EarlierJob{{}, 0, true, UnknownOutcome::agent_restarted}, {}};
            if (found->second.state == State::delivery_failed)
                return {EarlierJob{{}, 0, true, UnknownOutcome::delivery_failed}, {}};
            finished_.wait(lock);
        }
    }
    if (number) {
        // Outside the lock: jobs starting meanwhile append their records and share the next
        // flush, and duplicates are answered without waiting for the disk. journal_ is set once,
        // before the first claim.
        auto durable = journal_->make_durable(*number);
        const std::lock_guard lock(mutex_);
        if (durable) {
            journal_failing_ = false;
            journal_problem_.reset();
        } else {
            note_write_failure(durable.error());
            claimed.not_recorded = journal_problem_;
        }
    }
    return claimed;
}

void JobIdStore::finish(const Scope& scope, const std::string& id,
                        std::optional<PrintedJob> printed) noexcept {
    end_hold(scope, id, std::move(printed), false);
}

void JobIdStore::finish_maybe_printed(const Scope& scope, const std::string& id) noexcept {
    end_hold(scope, id, std::nullopt, true);
}

void JobIdStore::end_hold(const Scope& scope, const std::string& id,
                          std::optional<PrintedJob> printed, bool maybe_printed) noexcept {
    {
        const std::lock_guard lock(mutex_);
        const auto origin = origins_.find(scope);
        if (origin != origins_.end()) {
            const auto found = origin->second.entries.find(id);
            if (found != origin->second.entries.end() && found->second.state == State::printing) {
                const auto now = now_();
                const std::int64_t unix_ms = unix_now_ms();
                const std::int64_t sending_ms = found->second.unix_ms;
                // The state changes in place, before anything that needs memory: a hold is
                // released from a destructor, where running out of memory must neither end the
                // process nor leave the id held (a retry with it would wait for ever). It changes
                // before the record is written too: writing may compact the file from the state.
                // Not flushed: lost to a power cut, the id is left "sending", and a retry is
                // answered as maybe printed rather than printed again.
                const auto remember_in_place = [&](Entry entry) {
                    found->second = std::move(entry);
                    try {
                        origin->second.remembered.push_back(id);
                    } catch (const std::bad_alloc&) {
                        // Still remembered, only not given up after ten minutes.
                    }
                };
                // A record that cannot be made for want of memory is lost, as one that cannot be
                // written is.
                const auto record_if_possible = [&](JournalEvent event, const PrintedJob* job) {
                    try {
                        if (journal_)
                            (void)record(event, scope, id, unix_ms, job);
                    } catch (const std::bad_alloc&) {
                    }
                };
                if (printed) {
                    remember_in_place(Entry{State::printed, std::move(*printed), now, unix_ms});
                    record_if_possible(JournalEvent::printed, &found->second.job);
                } else if (maybe_printed) {
                    // No record: the "sending" one stays the journal's last word on the id, as
                    // compaction writes it again from this entry.
                    remember_in_place(Entry{State::delivery_failed, {}, now, sending_ms});
                } else {
                    origin->second.entries.erase(found);
                    record_if_possible(JournalEvent::failed, nullptr);
                }
                origin->second.last_used = now;
                forget_old(now);
            }
        }
    }
    finished_.notify_all();
}

void JobIdStore::keep_as_maybe_printed(const Scope& scope, const std::string& id) noexcept {
    {
        const std::lock_guard lock(mutex_);
        const auto origin = origins_.find(scope);
        if (origin == origins_.end())
            return;
        const auto found = origin->second.entries.find(id);
        if (found == origin->second.entries.end() || found->second.state != State::printing)
            return;
        // The journal already says "being sent", which a later run reads as "may have printed".
        found->second.state = State::maybe_printed;
        try {
            origin->second.remembered.push_back(id);
        } catch (const std::bad_alloc&) {
        }
    }
    finished_.notify_all();
}

std::size_t JobIdStore::remembered() const {
    const std::lock_guard lock(mutex_);
    std::size_t count = 0;
    for (const auto& [scope, origin] : origins_)
        count += origin.remembered.size();
    return count;
}

void JobIdStore::forget_old(Clock::time_point now) {
    for (auto it = origins_.begin(); it != origins_.end();) {
        OriginIds& origin = it->second;
        while (!origin.remembered.empty()) {
            const auto front = origin.entries.find(origin.remembered.front());
            if (front != origin.entries.end() && now - front->second.at < JOB_ID_MEMORY &&
                origin.remembered.size() <= JOB_ID_CAPACITY) {
                break;
            }
            if (front != origin.entries.end())
                origin.entries.erase(front);
            origin.remembered.pop_front();
        }
        it = origin.entries.empty() ? origins_.erase(it) : std::next(it);
    }
}

JobIdStore::OriginIds& JobIdStore::origin_for(const Scope& scope, Clock::time_point now) {
    auto found = origins_.find(scope);
    if (found == origins_.end()) {
        // Room for a new origin: the least recently used one that prints nothing now goes.
        if (origins_.size() >= JOB_ID_ORIGINS) {
            auto oldest = origins_.end();
            for (auto it = origins_.begin(); it != origins_.end(); ++it) {
                const bool idle = it->second.entries.size() == it->second.remembered.size();
                if (idle &&
                    (oldest == origins_.end() || it->second.last_used < oldest->second.last_used)) {
                    oldest = it;
                }
            }
            if (oldest != origins_.end())
                origins_.erase(oldest);
        }
        found = origins_.emplace(scope, OriginIds{}).first;
    }
    found->second.last_used = now;
    return found->second;
}

void JobIdStore::remember(OriginIds& origin, const std::string& id, Entry entry) {
    origin.entries[id] = std::move(entry);
    origin.remembered.push_back(id);
}

std::expected<std::uint64_t, std::string> JobIdStore::record(JournalEvent event, const Scope& scope,
                                                             const std::string& id,
                                                             std::int64_t unix_ms,
                                                             const PrintedJob* job) {
    JournalRecord line{event, unix_ms, scope, id, {}, 0};
    if (job != nullptr) {
        line.transport = job->transport;
        line.bytes = job->bytes;
    }
    auto number = journal_->append(line);
    if (!number) {
        note_write_failure(number.error());
        return number;
    }
    compact();
    return number;
}

void JobIdStore::note_write_failure(const std::string& error) {
    journal_problem_ = "the job-id journal cannot be written (" + error + ")";
    if (!journal_failing_) {
        log_line("job-id journal " + journal_->path() + ": cannot write (" + error +
                 "); job ids printed now are forgotten if the agent restarts");
    }
    journal_failing_ = true;
}

void JobIdStore::compact() {
    std::size_t live = 0;
    for (const auto& [key, origin] : origins_)
        live += origin.entries.size();
    const std::size_t appended = journal_->appended();
    if (appended <= live + JOURNAL_SLACK_RECORDS || appended < next_compaction_)
        return;
    // The records are in the file whether or not this works; a file that cannot be replaced
    // (a disk too full for a second copy) keeps growing, and is tried again later rather than
    // at every record.
    if (auto rewritten = journal_->rewrite(snapshot()); !rewritten) {
        if (!compaction_failing_) {
            log_line("job-id journal " + journal_->path() + ": cannot compact (" +
                     rewritten.error() + "); new records are still appended");
        }
        compaction_failing_ = true;
        next_compaction_ = appended + JOURNAL_SLACK_RECORDS / 4;
        return;
    }
    compaction_failing_ = false;
    next_compaction_ = 0;
}

std::vector<JournalRecord> JobIdStore::snapshot() const {
    std::vector<JournalRecord> records;
    for (const auto& [scope, origin] : origins_) {
        for (const auto& [id, entry] : origin.entries) {
            const bool printed = entry.state == State::printed;
            records.push_back(JournalRecord{
                printed ? JournalEvent::printed : JournalEvent::sending, entry.unix_ms, scope, id,
                printed ? entry.job.transport : std::string(), printed ? entry.job.bytes : 0});
        }
    }
    std::ranges::stable_sort(records, {}, &JournalRecord::unix_ms);
    return records;
}

void JobIdStore::take_over(const std::vector<JournalRecord>& records, std::int64_t unix_now) {
    // The last word on each id wins; a failure frees it.
    std::map<std::pair<Scope, std::string>, const JournalRecord*> last;
    for (const auto& record : records) {
        std::pair key{record.origin, record.id};
        if (record.event == JournalEvent::failed)
            last.erase(key);
        else
            last[std::move(key)] = &record;
    }
    std::vector<const JournalRecord*> known;
    for (const auto& [key, record] : last)
        known.push_back(record);
    std::ranges::stable_sort(known, {}, [](const JournalRecord* r) { return r->unix_ms; });

    const auto now = now_();
    for (const JournalRecord* record : known) {
        // A clock set back since the record makes it count as new rather than as never expiring.
        const auto age =
            std::chrono::milliseconds(std::max<std::int64_t>(0, unix_now - record->unix_ms));
        if (age >= JOB_ID_MEMORY)
            continue;
        OriginIds& origin = origin_for(record->origin, now - age);
        if (origin.entries.contains(record->id))
            continue;
        const bool printed = record->event == JournalEvent::printed;
        remember(origin, record->id,
                 Entry{printed ? State::printed : State::maybe_printed,
                       {record->transport, static_cast<std::size_t>(record->bytes)},
                       now - age,
                       record->unix_ms});
    }
    forget_old(now);
}

std::expected<void, std::string> JobIdStore::use_journal(JobJournal journal,
                                                         const std::vector<JournalRecord>& records,
                                                         std::int64_t unix_now) {
    const std::lock_guard lock(mutex_);
    take_over(records, unix_now);
    journal_.emplace(std::move(journal));
    journal_problem_.reset();
    // Records are appended to the old file when it cannot be replaced: only a failed append
    // means that ids are not saved.
    return journal_->rewrite(snapshot());
}

void JobIdStore::use_without_journal(const std::vector<JournalRecord>& records,
                                     std::int64_t unix_now, std::string problem) {
    const std::lock_guard lock(mutex_);
    take_over(records, unix_now);
    journal_problem_ = std::move(problem);
}

std::optional<std::string> JobIdStore::journal_problem() const {
    const std::lock_guard lock(mutex_);
    return journal_problem_;
}

void open_job_journal(JobIdStore& store, const std::string& path, bool flush) {
    const std::string name = "job-id journal " + path;
    JournalText contents;
    auto journal = JobJournal::open(path, flush, contents);
    for (unsigned waited = 0; !journal && journal.error().in_use && waited < JOURNAL_LOCK_WAIT_MS;
         waited += JOURNAL_LOCK_RETRY_MS) {
        platform::sleep_milliseconds(JOURNAL_LOCK_RETRY_MS);
        journal = JobJournal::open(path, flush, contents);
    }
    if (!journal) {
        const JournalOpenFailure& failure = journal.error();
        if (failure.unreadable) {
            // Nothing of it is known, so nothing in it may be replaced: the file stays as it is
            // for a later start that can read it.
            log_line(name + " cannot be read (" + failure.error +
                     "); the file is left as it is, and job ids are remembered only until this "
                     "agent ends");
            store.use_without_journal({}, unix_now_ms(),
                                      "the job-id journal cannot be read (" + failure.error + ")");
            return;
        }
        log_line(name +
                 (failure.in_use ? " is in use by another agent"
                                 : " cannot be opened (" + failure.error + ")") +
                 "; job ids are remembered only until this agent ends (give each agent its own "
                 "--journal)");
        // A journal that can be read but not written still knows the ids printed before.
        store.use_without_journal(contents.records, unix_now_ms(),
                                  failure.in_use ? "the job-id journal is in use by another agent"
                                                 : "the job-id journal cannot be opened for "
                                                   "writing (" +
                                                       failure.error + ")");
        return;
    }
    if (contents.damaged_lines > 0) {
        log_line(name + ": skipped " + std::to_string(contents.damaged_lines) +
                 " damaged record(s) (torn or foreign lines); the others are kept");
    }
    if (auto used = store.use_journal(std::move(*journal), contents.records, unix_now_ms());
        !used) {
        // The file stays as it was and takes the records that follow.
        log_line(name + ": cannot rewrite (" + used.error() +
                 "); new records are still appended to it");
    }
}

}  // namespace tavrel
