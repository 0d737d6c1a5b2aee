#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>

#include "printing/delivery_failure.h"
#include "printing/printer_status.h"
#include "printing/printer_target.h"

namespace tavrel {

// Hands the bytes unchanged to the target's transport: one raw TCP connection, or one raw
// spooler document. Failures carry the transport's own message, and whether job bytes had gone
// out to the printer before the failure (told by the network transport; a spooler failure is
// taken as nothing printed).
[[nodiscard]] std::expected<void, DeliveryFailure> deliver(const PrinterTarget& target,
                                                           std::span<const std::uint8_t> data);

struct CheckedDelivery {
    std::expected<void, DeliveryFailure> sent;  // the transport's failure, as `deliver` gives it
    // Set when the printer said it is not ready: nothing was sent.
    std::optional<PrinterStatus> held_back;
    // After a sent job: the status read just after it, none when the printer does not report.
    std::optional<PrinterStatus> after;
};

// Printing with the ready check: a network printer is asked on the job's own connection before
// the first job byte, an installed one through the spooler before the document is opened.
[[nodiscard]] CheckedDelivery deliver_with_check(const PrinterTarget& target,
                                                 std::span<const std::uint8_t> data);

}  // namespace tavrel
