#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/files.h"

// The job-id journal: what the agent knows about printed job ids, in a small file that outlives
// the process, so a restart, an upgrade, a crash or a logoff does not make a retried receipt
// print twice.
//
// One record a line: "{event} {unix ms} {origin} {id}[ {transport} {bytes}] {checksum}\n", where
// the origin is "-" for a request without one and "+" followed by the origin with every byte
// outside '!'..'~' and '%' written as %XX, and the checksum is FNV-1a (32 bits, 8 hex digits) of
// the line before it. A record is appended with one system call, so a killed process leaves it
// whole or absent; a power loss or a foreign write can still leave a damaged line, which reading
// skips.
namespace tavrel {

// Whether each record is also flushed to the disk before the job goes on (see
// docs/performance.md for the measurement behind the choice).
inline constexpr bool JOURNAL_FLUSH = false;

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
    bool in_use = false;  // another agent holds the journal
    std::string error;
};

// An open journal: locked against other agents for as long as it exists.
class JobJournal {
  public:
    // Takes the lock ("{path}.lock"), reads the records and opens the file for appending. With
    // `flush`, each record is put on the disk before `append` returns.
    static std::expected<JobJournal, JournalOpenFailure> open(const std::string& path, bool flush,
                                                              JournalText& contents);

    const std::string& path() const { return path_; }
    std::expected<void, std::string> append(const JournalRecord& record);
    // Replaces the whole file with `records` (compaction).
    std::expected<void, std::string> rewrite(std::span<const JournalRecord> records);
    // Records appended since the file was last rewritten.
    std::size_t appended() const { return appended_; }

  private:
    JobJournal(std::string path, platform::OpenFile lock, bool flush)
        : path_(std::move(path)), lock_(std::move(lock)), flush_(flush) {}

    std::string path_;
    platform::OpenFile lock_;
    platform::OpenFile file_;
    bool flush_ = false;
    std::size_t appended_ = 0;
};

}  // namespace tavrel
