#include "jobs/group_commit.h"

#include <algorithm>

namespace tavrel {

std::uint64_t GroupCommit::written() {
    const std::lock_guard lock(mutex_);
    return ++written_;
}

std::expected<void, std::string> GroupCommit::wait_durable(std::uint64_t number,
                                                           const Flush& flush) {
    std::unique_lock lock(mutex_);
    while (true) {
        if (durable_ >= number)
            return {};
        if (failed_through_ >= number)
            return std::unexpected(failure_);
        if (!flushing_)
            break;
        // A flush that began before this record was written may not cover it: wait, then look
        // again.
        flushed_.wait(lock);
    }
    flushing_ = true;
    const std::uint64_t covered = written_;
    lock.unlock();
    auto result = flush();
    lock.lock();
    flushing_ = false;
    ++flushes_;
    if (result) {
        durable_ = std::max(durable_, covered);
    } else {
        failed_through_ = std::max(failed_through_, covered);
        failure_ = result.error();
    }
    flushed_.notify_all();
    return result;
}

void GroupCommit::while_no_flush(const std::function<bool()>& change) {
    std::unique_lock lock(mutex_);
    flushed_.wait(lock, [this] { return !flushing_; });
    if (change())
        durable_ = written_;
}

std::uint64_t GroupCommit::flushes() const {
    const std::lock_guard lock(mutex_);
    return flushes_;
}

}  // namespace tavrel
