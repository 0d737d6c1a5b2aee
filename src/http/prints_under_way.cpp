#include "http/prints_under_way.h"

#include <new>

#include "http/print_endpoint.h"
#include "http/response_writer.h"

namespace tavrel {

PageUnderWay::PageUnderWay(PrintsUnderWay& prints, const platform::Socket& connection,
                           std::optional<std::string> allow_origin)
    : prints_(prints), connection_(connection), allow_origin_(std::move(allow_origin)) {
    const std::lock_guard lock(prints_.mutex_);
    prints_.pages_.insert(this);
}

PageUnderWay::~PageUnderWay() {
    const std::lock_guard lock(prints_.mutex_);
    prints_.pages_.erase(this);
}

void PageUnderWay::sending(JobIdStore::Scope scope, std::optional<std::string> job_id) {
    const std::lock_guard lock(prints_.mutex_);
    scope_ = std::move(scope);
    job_id_ = std::move(job_id);
    sending_ = true;
}

bool PageUnderWay::sent() {
    const std::lock_guard lock(prints_.mutex_);
    sending_ = false;
    return !cut_;
}

bool PageUnderWay::may_answer() {
    const std::lock_guard lock(prints_.mutex_);
    return !cut_;
}

std::size_t PrintsUnderWay::cut(JobIdStore& ids) noexcept {
    std::size_t count = 0;
    try {
        const Response answer =
            json_response(502, error_members(MAYBE_PRINTED_MESSAGE).boolean("maybePrinted", true));
        const std::lock_guard lock(mutex_);
        for (PageUnderWay* page : pages_) {
            if (!page->sending_ || page->cut_)
                continue;
            page->cut_ = true;
            ++count;
            if (page->job_id_)
                ids.keep_as_maybe_printed(page->scope_, *page->job_id_);
            // The page waits for its answer, so its connection takes these few hundred bytes at
            // once; the process is about to end, so nothing here may wait for the page.
            const std::string text = response_head(answer, page->allow_origin_) + answer.body;
            (void)platform::send_without_waiting(page->connection_, text);
            platform::shutdown_sending(page->connection_);
        }
    } catch (const std::bad_alloc&) {
        // Pages not answered by now get none; their ids stay "being sent" in the journal, which
        // the next run takes as "may have printed".
    }
    return count;
}

}  // namespace tavrel
