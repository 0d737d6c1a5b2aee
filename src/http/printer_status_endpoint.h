#pragma once

#include <optional>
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

// POST /printer-status: the same printer object and transport choice as POST /print. The request
// has passed the origin and token policy; the parsed body's memory comes from the shared budget.
Response handle_printer_status(const Request& request, ServiceState& state);

}  // namespace tavrel
