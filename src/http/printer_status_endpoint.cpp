/*
 * Answers a page's question about a printer's state and words the refusal of a print job whose
 * printer is not ready. The request handler picks the printer, asks it over the network or through
 * the spooler, and turns a failed query into a 502 answer. Both kinds of answer carry the status
 * through the same JSON function, so a page reads one shape from either.
 */
#include "http/printer_status_endpoint.h"

#include <algorithm>
#include <ranges>

#include "event_log/event_log.h"
#include "http/printer_request.h"
#include "json/json_writer.h"
#include "printing/network_transport.h"
#include "printing/spooler_transport.h"
#include "text/excerpt.h"
#include "text/log_escape.h"

namespace tavrel {
namespace {

// Only the first reason that stops printing decides the advice, so the order of `reasons` matters:
// if paper_out and cover_open both stop printing and paper_out comes first, the cashier is told to
// load paper.
std::string_view advice(const PrinterStatus& status) {
    const auto stopping = std::ranges::find_if(status.reasons, stops_printing);
    if (stopping == status.reasons.end()) {
        return "Check the printer";
    }
    switch (*stopping) {
        case StatusReason::paper_out:
            return "Load paper";
        case StatusReason::cover_open:
            return "Close the printer's cover";
        case StatusReason::paper_jam:
            return "Clear the paper jam";
        case StatusReason::offline:
            return "Check that the printer is switched on and online";
        case StatusReason::paused:
            return "Resume the printer in the list of printers";
        case StatusReason::not_accepting_jobs:
            return "Let the printer accept jobs again in the list of printers";
        case StatusReason::error:
        case StatusReason::paper_low:
            break;
    }
    return "Check the printer for an error";
}

}  // namespace

std::string printer_status_json(const std::optional<PrinterStatus>& status) {
    if (!status) {
        return "null";
    }
    JsonObjectWriter json;
    // `ready` has three states: true, false, and null when it is not known. The test is for a
    // value being present, not for its truth, so a known false is still written as false.
    if (status->ready) {
        json.boolean("ready", *status->ready);
    } else {
        json.null("ready");
    }
    json.strings("reasons", status->reasons | std::views::transform(reason_name))
        .string("source", status->source == StatusSource::printer ? "printer" : "spooler");
    // Left out, not null, when unknown; a count of 0 is still written.
    if (status->queued_jobs) {
        json.number("queuedJobs", *status->queued_jobs);
    }
    return json.finish();
}

PrinterStatus unreported_status() {
    return PrinterStatus{std::nullopt, {}, StatusSource::printer, std::nullopt};
}

// Lists every reason, while the advice covers one. With no reasons the text ends in "it gives no
// reason. Check the printer, then print again."
std::string not_ready_message(std::string_view label, const PrinterStatus& status) {
    std::string words;
    for (const StatusReason reason : status.reasons) {
        words += (words.empty() ? "" : ", ") + std::string(reason_words(reason));
    }
    if (words.empty()) {
        words = "it gives no reason";
    }
    return "The printer " + std::string(label) + " is not ready: " + words + ". " +
           std::string(advice(status)) + ", then print again.";
}

Response not_ready_response(std::string_view label, const PrinterStatus& status) {
    return json_response(409, error_members(not_ready_message(label, status))
                                  .raw("printerStatus", printer_status_json(status)));
}

Response handle_printer_status(const Request& request, ServiceState& state) {
    // Only the printer is kept: the parsed body's memory goes back before the printer is asked.
    PrinterChoice printer;
    {
        auto read = read_printer_request(request, state.budget, "a printer status request");
        if (!read) {
            return std::move(read.error());
        }
        printer = std::move(read->printer);
    }
    if (!printer.target) {
        return error_response(502, NO_TARGET_MESSAGE);
    }

    // Starts as a failure only because it needs a value; each branch below replaces it before it
    // is read.
    std::expected<PrinterStatus, std::string> status = std::unexpected(std::string());
    if (const auto* network = std::get_if<NetworkPrinter>(&*printer.target)) {
        auto reading = query_tcp_status(network->host, network->port);
        if (reading) {
            // There are two levels: the outer result fails when the query did, the inner one is
            // empty when there was no status to read. The latter still answers 200, with "ready"
            // null and no reasons.
            status = reading->value_or(unreported_status());
        } else {
            status = std::unexpected(std::move(reading.error()));
        }
    } else {
        status = query_spooler_status(std::get<InstalledPrinter>(*printer.target).name);
    }
    if (!status) {
        log_line("printer status failed (" + log_escape(printer.label) +
                 "): " + log_escape(status.error()));
        return error_response(502, status.error());
    }
    return json_response(
        200,
        JsonObjectWriter().boolean("ok", true).raw("printerStatus", printer_status_json(*status)));
}

}  // namespace tavrel
