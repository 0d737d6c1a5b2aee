#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "http/request.h"
#include "http/response.h"
#include "http/service_state.h"
#include "printing/printer_status.h"

namespace tavrel {

// The "printerStatus" value: {"ready":...,"reasons":[...],"source":...} with "queuedJobs" for
// the spooler, or null when nothing was read.
std::string printer_status_json(const std::optional<PrinterStatus>& status);

// A network printer that does not report status: it does not say whether it is ready.
PrinterStatus unreported_status();

// What a cashier reads when a checked job is held back: "The printer {label} is not ready:
// {reasons}. {what to do}, then print again."
std::string not_ready_message(std::string_view label, const PrinterStatus& status);

// The 409 answer for a held-back job: the message and the status that stopped it.
Response not_ready_response(std::string_view label, const PrinterStatus& status);

struct CheckedDelivery {
    std::expected<void, std::string> sent;  // the transport's failure, as printing gives it
    // Set when the printer said it is not ready: nothing was sent.
    std::optional<PrinterStatus> held_back;
    // After a sent job: the status read just after it, none when the printer does not report.
    std::optional<PrinterStatus> after;
};

// Printing with the ready check: a network printer is asked on the job's own connection before
// the first job byte, an installed one through the spooler before the document is opened.
CheckedDelivery deliver_with_check(bool network, std::string_view ip, std::uint16_t port,
                                   std::string_view printer_name,
                                   std::span<const std::uint8_t> data);

// POST /printer-status: the same printer object and transport choice as POST /print. The request
// has passed the origin and token policy; the parsed body's memory comes from the shared budget.
Response handle_printer_status(const Request& request, ServiceState& state);

}  // namespace tavrel
