#include <cups/cups.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "printing/cups_scheduler.h"
#include "printing/printer_enumeration.h"
#include "text/utf8.h"

// One CUPS-Get-Printers request to the configured scheduler on a connection of our own, instead of
// cupsGetDests: that one browses DNS-SD for network printers (with a timeout of about a second) and
// adds lpoptions instances, neither of which belongs in the list of installed queues. Classes are
// kept: a job can be sent to a class by its name like to any queue. Every call is a fresh request,
// and all state of libcups used here is per thread, so concurrent calls share nothing.

namespace tavrel {
namespace cups {
namespace {

// One line, whatever the scheduler put into its status message.
std::string failure(std::string detail) {
    std::replace_if(
        detail.begin(), detail.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return "Could not list the CUPS printers: " + detail;
}

}  // namespace

std::expected<PrinterNameList, std::string> enumerate_printers_within(
    std::chrono::milliseconds limit) {
    Scheduler scheduler;
    if (auto connected = scheduler.connect(limit); !connected) {
        return std::unexpected(failure(connected.error()));
    }

    IppMessage request{ippNewRequest(IPP_OP_CUPS_GET_PRINTERS)};
    if (!request ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                      nullptr, "printer-name") ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                      nullptr, cupsUser())) {
        return std::unexpected(failure("out of memory"));
    }
    // cupsDoRequest frees the request in every case.
    IppMessage response{cupsDoRequest(scheduler.http(), request.release(), "/")};
    if (!response) {
        return std::unexpected(failure(scheduler.last_error()));
    }
    const ipp_status_t status = ippGetStatusCode(response.get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
        return PrinterNameList{};  // the scheduler's answer when no queue exists
    }
    if (status > IPP_STATUS_OK_CONFLICTING) {
        return std::unexpected(failure(scheduler.last_error()));
    }

    std::vector<std::string> names;
    for (ipp_attribute_t* attribute =
             ippFindAttribute(response.get(), "printer-name", IPP_TAG_NAME);
         attribute != nullptr;
         attribute = ippFindNextAttribute(response.get(), "printer-name", IPP_TAG_NAME)) {
        if (const char* name = ippGetString(attribute, 0, nullptr)) {
            names.push_back(decode_utf8_lossy(name));  // CUPS does not insist on UTF-8
        }
    }
    return normalize_printer_names(std::move(names));
}

}  // namespace cups

std::expected<PrinterNameList, std::string> enumerate_printers() {
    return cups::enumerate_printers_within(cups::SCHEDULER_TIME_LIMIT);
}

std::string_view no_printers_text() {
    return "No printers found. Add the printer in CUPS first (lpadmin, or the CUPS web interface "
           "at http://localhost:631).";
}

}  // namespace tavrel
