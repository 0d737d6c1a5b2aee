#include "http/printer_status_endpoint.h"

#include <algorithm>

#include "http/page_text.h"
#include "joblog/joblog.h"
#include "json/json_reader.h"
#include "json/json_text.h"
#include "printing/network_transport.h"
#include "printing/spooler_transport.h"
#include "text/excerpt.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

// The print endpoint's messages, so that a page handles both answers alike.
constexpr std::string_view NO_TARGET =
    "No IP address and no Windows printer name were supplied for this printer.";

std::optional<std::string_view> text_member(const JsonValue* object, std::string_view key) {
    const JsonValue* member = json_get(object, key);
    return member != nullptr ? member->as_string() : std::nullopt;
}

std::optional<std::string> string_member(const JsonValue* object, std::string_view key) {
    if (auto text = text_member(object, key)) {
        return std::string(*text);
    }
    return std::nullopt;
}

bool usable(const std::optional<std::string>& text) {
    return text && !trim_unicode_space(*text).empty();
}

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
    std::string json = "{\"ready\":";
    json += status->ready ? (*status->ready ? "true" : "false") : "null";
    json += ",\"reasons\":[";
    for (std::size_t i = 0; i < status->reasons.size(); ++i) {
        json += (i == 0 ? "\"" : ",\"") + std::string(reason_name(status->reasons[i])) + "\"";
    }
    json += "],\"source\":\"";
    json += status->source == StatusSource::printer ? "printer" : "spooler";
    json += "\"";
    if (status->queued_jobs) {
        json += ",\"queuedJobs\":" + std::to_string(*status->queued_jobs);
    }
    return json + "}";
}

PrinterStatus unreported_status() {
    return PrinterStatus{std::nullopt, {}, StatusSource::printer, std::nullopt};
}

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
    return Response{409, std::string(CONTENT_TYPE_JSON),
                    "{\"ok\":false,\"error\":\"" + json_escape(not_ready_message(label, status)) +
                        "\",\"printerStatus\":" + printer_status_json(status) + "}"};
}

CheckedDelivery deliver_with_check(bool network, std::string_view ip, std::uint16_t port,
                                   std::string_view printer_name,
                                   std::span<const std::uint8_t> data) {
    CheckedDelivery delivery{{}, std::nullopt, std::nullopt};
    if (network) {
        auto job = send_raw_tcp_checked(ip, port, data);
        if (!job) {
            delivery.sent = std::unexpected(std::move(job.error()));
        } else if (!job->sent) {
            delivery.held_back = std::move(job->status);
        } else {
            delivery.after = std::move(job->status);
        }
        return delivery;
    }
    auto before = query_spooler_status(printer_name);
    if (!before) {
        delivery.sent = std::unexpected(std::move(before.error()));
        return delivery;
    }
    if (before->ready == false) {
        delivery.held_back = std::move(*before);
        return delivery;
    }
    delivery.sent = send_raw_spooler(printer_name, data);
    if (delivery.sent) {
        if (auto after = query_spooler_status(printer_name)) {
            delivery.after = std::move(*after);
        }
    }
    return delivery;
}

Response handle_printer_status(const Request& request, ServiceState& state) {
    const std::size_t tree_bytes = json_memory_bound(request.body);
    auto tree_reservation = MemoryReservation::try_take(state.budget, tree_bytes);
    if (!tree_reservation) {
        log_line("refused a printer status request: " + std::to_string(tree_bytes) +
                 " more bytes of memory are not available now");
        return error_response(503, BUSY_MESSAGE);
    }
    auto body = parse_json(request.body);
    if (!body) {
        return error_response(400, "Invalid JSON body: " + excerpt(body.error()));
    }
    const auto transport = string_member(&*body, "transport");
    const JsonValue* printer = json_get(&*body, "printer");
    if (printer != nullptr && printer->kind() != JsonKind::Object) {
        printer = nullptr;
    }
    // The names come back in the answer and the log: bounded as for a print job.
    if (auto oversized = oversized_page_text(
            {text_member(printer, "ip"), text_member(printer, "osPrinterName"), std::nullopt})) {
        return error_response(400, *oversized);
    }
    const auto os_printer_name = string_member(printer, "osPrinterName");
    const auto ip = string_member(printer, "ip");
    std::uint16_t port = DEFAULT_PRINTER_PORT;
    if (const JsonValue* number = json_get(printer, "port");
        number != nullptr && number->kind() == JsonKind::Number) {
        const double value = number->number();
        port = !(value > 0) ? 0 : value >= 65535 ? 65535 : static_cast<std::uint16_t>(value);
    }

    bool network;
    if (transport == "tcp") {
        network = true;
    } else if (transport == "spooler") {
        network = false;
    } else if (usable(os_printer_name)) {
        network = false;
    } else if (usable(ip)) {
        network = true;
    } else {
        return error_response(502, NO_TARGET);
    }

    std::expected<PrinterStatus, std::string> status = std::unexpected(std::string());
    std::string label;
    if (network) {
        label = ip.value_or("") + ":" + std::to_string(port);
        auto reading = query_tcp_status(ip.value_or(""), port);
        if (reading) {
            status = reading->value_or(unreported_status());
        } else {
            status = std::unexpected(std::move(reading.error()));
        }
    } else {
        label = os_printer_name.value_or("");
        status = query_spooler_status(label);
    }
    if (!status) {
        log_line("printer status failed (" + log_escape(label) +
                 "): " + log_escape(status.error()));
        return error_response(502, status.error());
    }
    return Response{200, std::string(CONTENT_TYPE_JSON),
                    "{\"ok\":true,\"printerStatus\":" + printer_status_json(*status) + "}"};
}

}  // namespace tavrel
