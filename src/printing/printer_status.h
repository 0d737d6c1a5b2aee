#pragma once

#include <cstddef>
#include <optional>
#include <string_view>
#include <vector>

namespace tavrel {

// Why a printer is not (or soon not) ready, in the words pages see.
enum class StatusReason {
    offline,
    paper_out,
    paper_low,
    cover_open,
    paper_jam,
    error,
    paused,
    not_accepting_jobs,
};

// "offline", "paper-out", "paper-low", "cover-open", "paper-jam", "error", "paused",
// "not-accepting-jobs".
std::string_view reason_name(StatusReason reason);
// The same reason in a cashier's words ("out of paper").
std::string_view reason_words(StatusReason reason);

enum class StatusSource { printer, spooler };

// What a printer (its own ESC/POS replies) or the spooler says about it.
struct PrinterStatus {
    // Null when the source does not say; never false without a reason that stops printing.
    std::optional<bool> ready;
    std::vector<StatusReason> reasons;  // each once, in the order of the enumeration
    StatusSource source = StatusSource::printer;
    std::optional<std::size_t> queued_jobs;  // spooler only
};

// Adds a reason once, keeping the enumeration's order.
void add_reason(PrinterStatus& status, StatusReason reason);

// Every reason stops printing except a low paper supply.
bool stops_printing(StatusReason reason);

// `ready` from the reasons: false when one of them stops printing.
void settle_readiness(PrinterStatus& status);

}  // namespace tavrel
