#pragma once

#include <condition_variable>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <string>

namespace tavrel {

// Puts appended records on the disk with as few flushes as possible: a thread that needs its
// record flushed while another thread's flush runs waits for that flush to end and then flushes
// once for every record written meanwhile (group commit). A flush costs milliseconds on a real
// disk; each waiting job pays at most two of them, however many jobs start at once.
class GroupCommit {
  public:
    using Flush = std::function<std::expected<void, std::string>()>;

    // Numbers the record just written, in writing order: call it after the bytes were handed to
    // the system, with the writers' own lock held.
    std::uint64_t written();

    // Returns once record `number` is on the disk, flushing through `flush` (called without any
    // lock held) unless a flush that began after the record was written has done it already.
    // Fails with the failure of the flush that covered the record.
    std::expected<void, std::string> wait_durable(std::uint64_t number, const Flush& flush);

    // Runs `change` (which closes, replaces or reopens the file) while no flush runs. When it
    // gives true, every record written so far counts as on the disk.
    void while_no_flush(const std::function<bool()>& change);

    // Flushes run so far.
    std::uint64_t flushes() const;

  private:
    mutable std::mutex mutex_;
    std::condition_variable flushed_;
    std::uint64_t written_ = 0;
    std::uint64_t durable_ = 0;         // every record up to this one is on the disk
    std::uint64_t failed_through_ = 0;  // the last flush that failed covered records up to here
    std::string failure_;
    bool flushing_ = false;
    std::uint64_t flushes_ = 0;
};

}  // namespace tavrel
