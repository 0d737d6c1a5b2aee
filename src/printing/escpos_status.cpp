#include "printing/escpos_status.h"

#include <algorithm>

namespace tavrel {
namespace {

// DLE EOT 1
constexpr std::uint8_t OFFLINE = 0x08;
// DLE EOT 2
constexpr std::uint8_t COVER_OPEN = 0x04;
constexpr std::uint8_t PAPER_END_STOP = 0x20;
constexpr std::uint8_t ERROR_OCCURRED = 0x40;
// DLE EOT 4: each condition has two bits; printers with one sensor of a kind set either.
constexpr std::uint8_t PAPER_NEAR_END = 0x0c;
constexpr std::uint8_t PAPER_NOT_PRESENT = 0x60;

}  // namespace

bool is_escpos_status_reply(std::uint8_t byte) {
    return (byte & 0x93) == 0x12;
}

std::optional<std::uint8_t> escpos_status_reply_in(std::span<const std::uint8_t> received) {
    if (received.size() != 1 || !is_escpos_status_reply(received[0])) {
        return std::nullopt;
    }
    return received[0];
}

std::optional<PrinterStatus> decode_escpos_status(std::span<const std::uint8_t> replies) {
    if (replies.size() != ESCPOS_STATUS_REPLY_COUNT) {
        return std::nullopt;
    }
    for (const std::uint8_t byte : replies) {
        if (!is_escpos_status_reply(byte)) {
            return std::nullopt;
        }
    }
    const std::uint8_t printer = replies[0];
    const std::uint8_t offline_cause = replies[1];
    const std::uint8_t paper = replies[2];

    PrinterStatus status;
    status.source = StatusSource::printer;
    if ((offline_cause & COVER_OPEN) != 0) {
        add_reason(status, StatusReason::cover_open);
    }
    if ((offline_cause & PAPER_END_STOP) != 0 || (paper & PAPER_NOT_PRESENT) != 0) {
        add_reason(status, StatusReason::paper_out);
    } else if ((paper & PAPER_NEAR_END) != 0) {
        add_reason(status, StatusReason::paper_low);
    }
    if ((offline_cause & ERROR_OCCURRED) != 0) {
        add_reason(status, StatusReason::error);
    }
    // Offline with a cause named above says nothing more; offline alone (the feed button held,
    // waiting for recovery) is a reason of its own.
    const bool explained = std::ranges::any_of(status.reasons, stops_printing);
    if ((printer & OFFLINE) != 0 && !explained) {
        add_reason(status, StatusReason::offline);
    }
    settle_readiness(status);
    return status;
}

}  // namespace tavrel
