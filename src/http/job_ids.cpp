#include "http/job_ids.h"

#include <algorithm>

namespace tavrel {

bool valid_job_id(std::string_view id) {
    return !id.empty() && id.size() <= MAX_JOB_ID_LENGTH && std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == ':';
    });
}

std::optional<PrintedJob> JobIdStore::claim(const Scope& scope, const std::string& id) {
    std::unique_lock lock(mutex_);
    Key key{scope, id};
    while (true) {
        forget_old(now_());
        const auto found = entries_.find(key);
        if (found == entries_.end()) {
            entries_.emplace(std::move(key), Entry{});
            return std::nullopt;
        }
        if (!found->second.printing)
            return found->second.job;
        finished_.wait(lock);
    }
}

void JobIdStore::finish(const Scope& scope, const std::string& id,
                        std::optional<PrintedJob> printed) {
    {
        const std::lock_guard lock(mutex_);
        Key key{scope, id};
        const auto found = entries_.find(key);
        if (found != entries_.end()) {
            if (printed) {
                const auto now = now_();
                found->second = Entry{false, std::move(*printed), now};
                printed_order_.emplace_back(now, std::move(key));
                forget_old(now);
            } else {
                entries_.erase(found);
            }
        }
    }
    finished_.notify_all();
}

std::size_t JobIdStore::remembered() const {
    const std::lock_guard lock(mutex_);
    return printed_order_.size();
}

void JobIdStore::forget_old(Clock::time_point now) {
    while (!printed_order_.empty() && (now - printed_order_.front().first >= JOB_ID_MEMORY ||
                                       printed_order_.size() > JOB_ID_CAPACITY)) {
        entries_.erase(printed_order_.front().second);
        printed_order_.pop_front();
    }
}

}  // namespace tavrel
