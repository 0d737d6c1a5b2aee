#pragma once

#include <cstddef>
#include <mutex>
#include <optional>
#include <set>
#include <string>

#include "jobs/job_ids.h"
#include "platform/socket.h"

namespace tavrel {

class PageUnderWay;

// The pages of the requests under way, so that a stop that cannot wait any longer (the system
// ends the process within seconds, or the prints have stopped making progress) can still answer
// each page whose print it cuts off, instead of leaving it without any answer.
class PrintsUnderWay {
  public:
    // Cuts off every print whose bytes are going out: its page is answered 502 with the "may have
    // printed" text and its job id is kept as one that may have printed. Gives how many it cut.
    std::size_t cut(JobIdStore& ids) noexcept;

  private:
    friend class PageUnderWay;
    std::mutex mutex_;
    std::set<PageUnderWay*> pages_;
};

// One routed request's page, registered for as long as it lives.
class PageUnderWay {
  public:
    PageUnderWay(PrintsUnderWay& prints, const platform::Socket& connection,
                 std::optional<std::string> allow_origin);
    ~PageUnderWay();
    PageUnderWay(const PageUnderWay&) = delete;
    PageUnderWay& operator=(const PageUnderWay&) = delete;

    // The print's bytes are going out from now on, under `job_id` (held) if it has one.
    void sending(JobIdStore::Scope scope, std::optional<std::string> job_id);
    // The bytes are no longer going out. False when a stop cut the print off first: its page
    // has had its answer, and its job id stays "may have printed".
    bool sent();
    // Whether the request may still write its own answer (not when a stop answered it).
    bool may_answer();

  private:
    friend class PrintsUnderWay;
    PrintsUnderWay& prints_;
    const platform::Socket& connection_;
    std::optional<std::string> allow_origin_;
    JobIdStore::Scope scope_;
    std::optional<std::string> job_id_;
    bool sending_ = false;
    bool cut_ = false;
};

}  // namespace tavrel
