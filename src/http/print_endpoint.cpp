#include "http/print_endpoint.h"

#include <cmath>
#include <expected>
#include <span>

#include "event_log/event_log.h"
#include "http/job_id_report.h"
#include "http/printer_status_endpoint.h"
#include "http/prints_under_way.h"
#include "json/json_reader.h"
#include "json/json_writer.h"
#include "printing/delivery.h"
#include "text/excerpt.h"
#include "text/log_escape.h"

namespace tavrel {
namespace {

constexpr std::string_view NO_DATA = "No print data was supplied.";
constexpr std::string_view REFUSED = "a print job";

// A JSON number as an integer in [low, high], its fraction dropped.
template <typename Integer>
Integer clamp_number(double value, Integer low, Integer high) {
    if (!(value > static_cast<double>(low)))
        return low;
    if (value >= static_cast<double>(high))
        return high;
    return static_cast<Integer>(std::trunc(value));
}

// The job's data: "dataBase64" when it is a non-empty string, else the "data" array.
std::expected<Bytes, Response> read_data(const JsonValue& body, MemoryBudget& budget,
                                         MemoryReservation& reservation) {
    if (auto base64 = json_get_string(&body, "dataBase64"); base64 && !base64->empty()) {
        const std::size_t bound = base64->size() / 4 * 3 + 3;
        auto reserved = MemoryReservation::try_take(budget, bound);
        if (!reserved)
            return std::unexpected(memory_refusal(REFUSED, bound));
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
        return std::unexpected(memory_refusal(REFUSED, elements.size()));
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
    auto read = read_printer_request(request, budget, REFUSED);
    if (!read)
        return std::unexpected(std::move(read.error()));
    const JsonValue& body = read->body;
    const auto doc_name = json_get_string(&body, "docName");
    if (doc_name && doc_name->size() > MAX_DOC_NAME_BYTES)
        return std::unexpected(error_response(400, DOC_NAME_TOO_LONG));

    PrintJob job;
    job.printer = std::move(read->printer);
    if (auto id = json_get_string(&body, "jobId")) {
        if (!valid_job_id(*id))
            return std::unexpected(error_response(400, INVALID_JOB_ID));
        job.job_id = std::string(*id);
    }
    job.doc_name = std::string(doc_name.value_or(DEFAULT_DOC_NAME));
    job.check_status =
        json_get(&body, "checkStatus") != nullptr && json_get(&body, "checkStatus")->boolean();

    auto data = read_data(body, budget, data_reservation);
    if (!data)
        return std::unexpected(std::move(data.error()));
    if (data->empty())
        return std::unexpected(error_response(400, NO_DATA));
    job.data = std::move(*data);
    return job;
}

// The members of every printed answer; a duplicate or a checked job adds its own after them.
JsonObjectWriter printed_members(std::string_view transport, std::size_t bytes) {
    JsonObjectWriter body;
    body.boolean("ok", true).string("transport", transport).number("bytes", bytes);
    return body;
}

// A job whose bytes were going out when the agent last ended, or when its printer failed: printing
// it again could make a second receipt, and the page cannot know either, so the cashier looks at
// the printer.
Response maybe_printed_response(UnknownOutcome why) {
    const std::string_view message = why == UnknownOutcome::agent_restarted
                                         ? MAYBE_PRINTED_MESSAGE
                                         : MAYBE_PRINTED_AFTER_FAILURE_MESSAGE;
    return json_response(409, error_members(message).boolean("maybePrinted", true));
}

}  // namespace

Response handle_print(const Request& request, ServiceState& state) {
    MemoryReservation data_reservation;
    auto job = read_job(request, state.budget, data_reservation);
    if (!job)
        return std::move(job.error());

    if (!job->printer.target)
        return error_response(502, NO_TARGET_MESSAGE);
    const PrinterTarget& target = *job->printer.target;
    const std::string& label = job->printer.label;

    std::optional<JobIdHold> hold;
    std::optional<std::string> id_not_recorded;
    if (job->job_id) {
        auto claimed = state.job_ids.claim(request.origin, *job->job_id);
        if (const auto& earlier = claimed.earlier) {
            // A program without a page (curl, a till's own service) sends no Origin.
            const std::string from =
                request.origin ? "from " + log_excerpt(*request.origin) : "(no origin)";
            if (earlier->maybe_printed) {
                log_print_result("refused job " + *job->job_id + " " + from +
                                 (earlier->why == UnknownOutcome::agent_restarted
                                      ? ": it may have printed before the agent restarted"
                                      : ": it may have printed before the printer's connection "
                                        "failed"));
                return maybe_printed_response(earlier->why);
            }
            log_print_result("skipped duplicate job " + *job->job_id + " " + from);
            return json_response(
                200,
                printed_members(earlier->transport, earlier->bytes).boolean("duplicate", true));
        }
        hold.emplace(state.job_ids, request.origin, *job->job_id);
        // The job still prints (the till keeps selling), but the page learns that a retry
        // after a restart would print it again.
        id_not_recorded = std::move(claimed.not_recorded);
    }

    const std::span<const std::uint8_t> data = job->data;
    std::expected<void, DeliveryFailure> sent;
    std::optional<PrinterStatus> status_after;
    if (request.page != nullptr)
        request.page->sending(request.origin, job->job_id);
    // Ends the sending on every path; a print a stop cut off meanwhile was answered by the stop.
    const auto cut_off = [&] { return request.page != nullptr && !request.page->sent(); };
    if (job->check_status) {
        auto checked = deliver_with_check(target, data);
        if (checked.held_back) {
            if (cut_off())
                return maybe_printed_response(UnknownOutcome::agent_restarted);
            // Not sent, so a held id is forgotten: printing again with it prints.
            log_print_result("held back a print job: " + log_escape(label) + " is not ready (" +
                             log_escape(printer_status_json(checked.held_back)) + ")");
            // An installed printer's name is quoted in the cashier's message, an address is not.
            const bool network = std::holds_alternative<NetworkPrinter>(target);
            return not_ready_response(network ? label : "\"" + label + "\"", *checked.held_back);
        }
        sent = std::move(checked.sent);
        status_after = std::move(checked.after);
    } else {
        sent = deliver(target, data);
    }
    if (cut_off()) {
        log_print_result("cut off a print job to " + log_escape(label) +
                         (job->job_id ? " [job " + *job->job_id + "]" : "") +
                         ": the agent stopped while its bytes were going out");
        return maybe_printed_response(UnknownOutcome::agent_restarted);
    }
    if (!sent) {
        // Kept before the log line, as a printed id is: a retry must never print it twice.
        if (hold && sent.error().maybe_printed) {
            hold->maybe_printed();
            hold.reset();
        }
        log_print_result("print failed (" + log_escape(label) +
                         "): " + log_escape(sent.error().message));
        return error_response(502, sent.error().message);
    }
    const std::string transport(transport_name(target));
    // The job id is remembered first: a log that cannot keep up must never let a retry print twice.
    if (hold) {
        hold->printed({transport, data.size()});
        hold.reset();
    }
    log_print_result("printed " + std::to_string(data.size()) + " bytes via " + transport + " -> " +
                     log_escape(label) + " (" + log_escape(job->doc_name) + ")" +
                     (job->job_id ? " [job " + *job->job_id + "]" : ""));
    JsonObjectWriter answer = printed_members(transport, data.size());
    if (job->check_status)
        answer.raw("printerStatus", printer_status_json(status_after));
    if (id_not_recorded)
        add_id_not_recorded(answer, *id_not_recorded);
    return json_response(200, std::move(answer));
}

}  // namespace tavrel
