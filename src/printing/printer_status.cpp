#include "printing/printer_status.h"

#include <algorithm>

namespace tavrel {

std::string_view reason_name(StatusReason reason) {
    switch (reason) {
        case StatusReason::offline:
            return "offline";
        case StatusReason::paper_out:
            return "paper-out";
        case StatusReason::paper_low:
            return "paper-low";
        case StatusReason::cover_open:
            return "cover-open";
        case StatusReason::paper_jam:
            return "paper-jam";
        case StatusReason::error:
            return "error";
        case StatusReason::paused:
            return "paused";
        case StatusReason::not_accepting_jobs:
            return "not-accepting-jobs";
    }
    return "error";
}

std::string_view reason_words(StatusReason reason) {
    switch (reason) {
        case StatusReason::offline:
            return "offline";
        case StatusReason::paper_out:
            return "out of paper";
        case StatusReason::paper_low:
            return "paper low";
        case StatusReason::cover_open:
            return "cover open";
        case StatusReason::paper_jam:
            return "paper jammed";
        case StatusReason::error:
            return "printer error";
        case StatusReason::paused:
            return "paused";
        case StatusReason::not_accepting_jobs:
            return "not accepting jobs";
    }
    return "printer error";
}

void add_reason(PrinterStatus& status, StatusReason reason) {
    auto& reasons = status.reasons;
    const auto place = std::lower_bound(reasons.begin(), reasons.end(), reason);
    if (place == reasons.end() || *place != reason) {
        reasons.insert(place, reason);
    }
}

bool stops_printing(StatusReason reason) {
    return reason != StatusReason::paper_low;
}

void settle_readiness(PrinterStatus& status) {
    status.ready = std::ranges::none_of(status.reasons, stops_printing);
}

}  // namespace tavrel
