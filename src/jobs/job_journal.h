#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "jobs/group_commit.h"
#include "platform/files.h"

// The job-id journal: what the agent knows about printed job ids, in a small file that outlives
// the process, so a restart, an upgrade, a crash or a logoff does not make a retried receipt
// print twice.
//
// One record a line: "{event} {unix ms} {origin} {id}[ {transport} {bytes}] {checksum}\n", where
// the origin is "-" for a request without one and "+" followed by the origin with every byte
// outside '!'..'~' and '%' written as %XX, and the checksum is FNV-1a (32 bits, 8 hex digits) of
// the line before it. A record is appended with one system call, so a killed process leaves it
// whole or absent; a record that a full disk cut short is cut off again (or, when even that fails,
// the next record starts on a new line); a power loss or a foreign write can still leave a damaged
// line, which reading skips.
namespace tavrel {

// Whether a "sending" record is put on the disk (fdatasync, FlushFileBuffers) before the job's
// first byte goes out, so that a power cut cannot forget it (see docs/performance.md for what it
// costs).
inline constexpr bool JOURNAL_FLUSH = true;

enum class JournalEvent : char {
    sending = 'S',  // the job's bytes are about to go out
    printed = 'P',  // the printer took them: the answer was 200
    failed = 'F',   // nothing printed: the id is free again
};

struct JournalRecord {
    JournalEvent event = JournalEvent::sending;
    std::int64_t unix_ms = 0;
    std::optional<std::string> origin;
    std::string id;
    std::string transport;    // printed only
    std::uint64_t bytes = 0;  // printed only
};

// The file's name for the agent on `port`, in the user's state folder: one journal per port, so
// agents on two ports never share one by default.
std::string default_journal_file(std::uint16_t port);

std::string format_journal_record(const JournalRecord& record);
// `line` without its line break; none when any part is malformed or the checksum differs.
std::optional<JournalRecord> parse_journal_record(std::string_view line);

struct JournalText {
    std::vector<JournalRecord> records;  // in file order
    std::size_t damaged_lines = 0;       // skipped: malformed, torn or foreign
};
JournalText parse_journal_text(std::string_view text);

struct JournalOpenFailure {
    bool in_use = false;      // another agent holds the journal
    bool unreadable = false;  // the file is there but cannot be read: it must stay as it is
    std::string error;
};

// An open journal: locked against other agents for as long as it exists.
class JobJournal {
  public:
    // Takes the lock ("{path}.lock"), reads the records and opens the file for appending. A
    // missing file reads as empty; one that cannot be read fails (`unreadable`) and is left as it
    // is. When the file was read but cannot be opened for appending, `contents` still holds what
    // was read. With `flush`, `make_durable` puts records on the disk.
    static std::expected<JobJournal, JournalOpenFailure> open(const std::string& path, bool flush,
                                                              JournalText& contents);

    const std::string& path() const { return path_; }
    // Appends one record, and gives its number for `make_durable`. A record that the system took
    // only in part is cut off again, so the next one starts its own line.
    std::expected<std::uint64_t, std::string> append(const JournalRecord& record);
    // Returns once record `number` is on the disk (at once without `flush`). Safe to call from
    // any thread without the lock that serialises `append` and `rewrite`: records appended by
    // several threads meanwhile share one flush.
    std::expected<void, std::string> make_durable(std::uint64_t number);
    // Replaces the whole file with `records` (compaction); the new file is on the disk when this
    // succeeds.
    std::expected<void, std::string> rewrite(std::span<const JournalRecord> records);
    // Records appended since the file was last rewritten.
    std::size_t appended() const { return appended_; }
    // Flushes made so far.
    std::uint64_t flushes() const { return commits_->flushes(); }

  private:
    JobJournal(std::string path, platform::OpenFile lock, bool flush)
        : path_(std::move(path)),
          lock_(std::move(lock)),
          flush_(flush),
          commits_(std::make_unique<GroupCommit>()) {}

    std::string path_;
    platform::OpenFile lock_;
    // Opened, closed and replaced only inside commits_->while_no_flush: a flush uses it without
    // the callers' lock.
    platform::OpenFile file_;
    bool flush_ = false;
    std::size_t appended_ = 0;
    // A record was left cut short and could not be cut off: the next one begins with a line break.
    bool torn_tail_ = false;
    std::unique_ptr<GroupCommit> commits_;
};

}  // namespace tavrel
