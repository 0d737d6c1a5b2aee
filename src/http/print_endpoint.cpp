#include "http/print_endpoint.h"

#include <cmath>
#include <expected>
#include <span>

#include "http/page_text.h"
#include "http/printer_status_endpoint.h"
#include "joblog/joblog.h"
#include "json/json_reader.h"
#include "printing/network_transport.h"
#include "printing/spooler_transport.h"
#include "text/excerpt.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr std::string_view NO_DATA = "No print data was supplied.";
constexpr std::string_view NO_TARGET =
    "No IP address and no Windows printer name were supplied for this printer.";

// A JSON number as an integer in [low, high], its fraction dropped.
template <typename Integer>
Integer clamp_number(double value, Integer low, Integer high) {
    if (!(value > static_cast<double>(low)))
        return low;
    if (value >= static_cast<double>(high))
        return high;
    return static_cast<Integer>(std::trunc(value));
}

std::optional<std::string_view> text_member(const JsonValue* object, std::string_view key) {
    const JsonValue* member = json_get(object, key);
    return member != nullptr ? member->as_string() : std::nullopt;
}

std::optional<std::string> string_member(const JsonValue* object, std::string_view key) {
    if (auto text = text_member(object, key))
        return std::string(*text);
    return std::nullopt;
}

Response busy_response(std::size_t bytes) {
    log_line("refused a print job: " + std::to_string(bytes) +
             " more bytes of memory are not available now");
    return error_response(503, BUSY_MESSAGE);
}

// The job's data: "dataBase64" when it is a non-empty string, else the "data" array.
std::expected<Bytes, Response> read_data(const JsonValue& body, MemoryBudget& budget,
                                         MemoryReservation& reservation) {
    if (auto base64 = text_member(&body, "dataBase64"); base64 && !base64->empty()) {
        const std::size_t bound = base64->size() / 4 * 3 + 3;
        auto reserved = MemoryReservation::try_take(budget, bound);
        if (!reserved)
            return std::unexpected(busy_response(bound));
        reservation = std::move(*reserved);
        auto decoded = decode_base64(*base64);
        if (!decoded)
            return std::unexpected(
                error_response(400, "Invalid base64 payload: " + excerpt(decoded.error())));
        return std::move(*decoded);
    }
    const JsonValue* array = json_get(&body, "data");
    if (array == nullptr || array->kind() != JsonKind::Array)
        return std::unexpected(error_response(400, NO_DATA));
    const auto elements = array->elements();
    auto reserved = MemoryReservation::try_take(budget, elements.size());
    if (!reserved)
        return std::unexpected(busy_response(elements.size()));
    reservation = std::move(*reserved);
    Bytes data;
    data.reserve(elements.size());
    for (const JsonValue& element : elements) {
        data.push_back(element.kind() == JsonKind::Number
                           ? clamp_number<std::uint8_t>(element.number(), 0, 255)
                           : std::uint8_t{0});
    }
    return data;
}

// Parses the body into a job. The parsed document and its reservation are gone when this returns,
// so only the print data is held while a printer is slow.
std::expected<PrintJob, Response> read_job(const Request& request, MemoryBudget& budget,
                                           MemoryReservation& data_reservation) {
    const std::size_t tree_bytes = json_memory_bound(request.body);
    auto tree_reservation = MemoryReservation::try_take(budget, tree_bytes);
    if (!tree_reservation)
        return std::unexpected(busy_response(tree_bytes));
    auto body = parse_json(request.body);
    if (!body)
        return std::unexpected(error_response(400, "Invalid JSON body: " + excerpt(body.error())));

    const JsonValue* printer = json_get(&*body, "printer");
    if (printer != nullptr && printer->kind() != JsonKind::Object)
        printer = nullptr;
    if (auto oversized =
            oversized_page_text({text_member(printer, "ip"), text_member(printer, "osPrinterName"),
                                 text_member(&*body, "docName")}))
        return std::unexpected(error_response(400, *oversized));

    PrintJob job;
    job.job_id = string_member(&*body, "jobId");
    if (job.job_id && !valid_job_id(*job.job_id))
        return std::unexpected(error_response(400, INVALID_JOB_ID));
    job.transport = string_member(&*body, "transport");
    job.os_printer_name = string_member(printer, "osPrinterName");
    job.ip = string_member(printer, "ip");
    if (const JsonValue* port = json_get(printer, "port");
        port != nullptr && port->kind() == JsonKind::Number) {
        job.port = clamp_number<std::uint16_t>(port->number(), 0, 65535);
    }
    job.doc_name = string_member(&*body, "docName").value_or(DEFAULT_DOC_NAME);
    job.check_status =
        json_get(&*body, "checkStatus") != nullptr && json_get(&*body, "checkStatus")->boolean();

    auto data = read_data(*body, budget, data_reservation);
    if (!data)
        return std::unexpected(std::move(data.error()));
    if (data->empty())
        return std::unexpected(error_response(400, NO_DATA));
    job.data = std::move(*data);
    return job;
}

bool usable(const std::optional<std::string>& text) {
    return text && !trim_unicode_space(*text).empty();
}

// `extra` is more members, each with its leading comma.
Response print_answer(std::string_view transport, std::size_t bytes, bool duplicate,
                      std::string_view extra = {}) {
    return Response{200, std::string(CONTENT_TYPE_JSON),
                    "{\"ok\":true,\"transport\":\"" + std::string(transport) +
                        "\",\"bytes\":" + std::to_string(bytes) +
                        (duplicate ? ",\"duplicate\":true" : "") + std::string(extra) + "}"};
}

// A job whose bytes were going out when the agent last ended: printing it again could make a
// second receipt, and the page cannot know either, so the cashier looks at the printer.
Response maybe_printed_response() {
    Response response = error_response(409, MAYBE_PRINTED_MESSAGE);
    response.body.insert(response.body.size() - 1, ",\"maybePrinted\":true");
    return response;
}

}  // namespace

std::string printer_label(const PrintJob& job) {
    if (job.os_printer_name)
        return *job.os_printer_name;
    return job.ip.value_or("?") + ":" + std::to_string(job.port);
}

Response handle_print(const Request& request, ServiceState& state) {
    MemoryReservation data_reservation;
    auto job = read_job(request, state.budget, data_reservation);
    if (!job)
        return std::move(job.error());

    bool network;
    if (job->transport == "tcp") {
        network = true;
    } else if (job->transport == "spooler") {
        network = false;
    } else if (usable(job->os_printer_name)) {
        network = false;
    } else if (usable(job->ip)) {
        network = true;
    } else {
        return error_response(502, NO_TARGET);
    }

    std::optional<JobIdHold> hold;
    if (job->job_id) {
        if (auto earlier = state.job_ids.claim(request.origin, *job->job_id)) {
            const std::string from = log_excerpt(request.origin.value_or("-"));
            if (earlier->maybe_printed) {
                log_print_result("refused job " + *job->job_id + " from " + from +
                                 ": it may have printed before the agent restarted");
                return maybe_printed_response();
            }
            log_print_result("skipped duplicate job " + *job->job_id + " from " + from);
            return print_answer(earlier->transport, earlier->bytes, true);
        }
        hold.emplace(state.job_ids, request.origin, *job->job_id);
    }

    const std::string label = printer_label(*job);
    const std::span<const std::uint8_t> data = job->data;
    std::expected<void, std::string> sent;
    std::string status_member;
    if (job->check_status) {
        auto checked = deliver_with_check(network, job->ip.value_or(""), job->port,
                                          job->os_printer_name.value_or(""), data);
        if (checked.held_back) {
            // Not sent, so a held id is forgotten: printing again with it prints.
            log_print_result("held back a print job: " + log_escape(label) + " is not ready (" +
                             log_escape(printer_status_json(checked.held_back)) + ")");
            return not_ready_response(network ? label : "\"" + label + "\"", *checked.held_back);
        }
        sent = std::move(checked.sent);
        status_member = ",\"printerStatus\":" + printer_status_json(checked.after);
    } else {
        sent = network ? send_raw_tcp(job->ip.value_or(""), job->port, data)
                       : send_raw_spooler(job->os_printer_name.value_or(""), data);
    }
    if (!sent) {
        log_print_result("print failed (" + log_escape(label) + "): " + log_escape(sent.error()));
        return error_response(502, sent.error());
    }
    const std::string transport = network ? "tcp" : "spooler";
    // The job id is remembered first: a log that cannot keep up must never let a retry print twice.
    if (hold) {
        hold->printed({transport, data.size()});
        hold.reset();
    }
    log_print_result("printed " + std::to_string(data.size()) + " bytes via " + transport + " -> " +
                     log_escape(label) + " (" + log_escape(job->doc_name) + ")" +
                     (job->job_id ? " [job " + *job->job_id + "]" : ""));
    return print_answer(transport, data.size(), false, status_member);
}

}  // namespace tavrel
