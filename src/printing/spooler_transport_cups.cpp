#include <cups/cups.h>

#include <algorithm>
#include <cstring>
#include <iterator>
#include <string>
#include <utility>
#include <vector>

#include "printing/cups_scheduler.h"
#include "printing/printer_names.h"
#include "printing/spooler_status.h"
#include "printing/spooler_transport.h"

// One raw job per print (Create-Job, then one Send-Document marked last), on a connection of our
// own so that concurrent prints share nothing.

namespace tavrel {
namespace cups {
namespace {

// The scheduler's own rule for queue names. libcups puts the name into the request line and the
// printer URI without escaping these characters, so any other name is refused before it could
// turn into a different request.
bool valid_queue_name(std::string_view name) {
    if (name.empty() || name.size() > 127) {
        return false;
    }
    for (const char c : name) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte <= ' ' || byte == 0x7f || c == '/' || c == '\\' || c == '?' || c == '\'' ||
            c == '"' || c == '#') {
            return false;
        }
    }
    return true;
}

std::string printer_uri(const std::string& resource) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "%s", resource.c_str());
    return uri;
}

std::string quoted(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// Create-Job by hand: cupsCreateJob first looks the queue up through the destination API, whose
// requests run on connections of their own, beyond the time limit of ours. The scheduler's answer,
// or none when no answer arrived.
IppMessage create_job(http_t* http, const std::string& resource) {
    const std::string uri = printer_uri(resource);
    IppMessage request{ippNewRequest(IPP_OP_CREATE_JOB)};
    if (!request ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                      uri.c_str()) ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                      nullptr, cupsUser()) ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                      SPOOLER_DOCUMENT_NAME)) {
        return nullptr;
    }
    // cupsDoRequest frees the request in every case.
    return IppMessage{cupsDoRequest(http, request.release(), resource.c_str())};
}

// Why a request got no answer, when libcups's own last error may still be the previous request's.
std::string no_answer_text(http_t* http) {
    const int error = httpError(http);
    return error != 0 ? std::strerror(error) : "no answer";
}

}  // namespace

std::expected<void, std::string> send_raw_spooler_within(std::string_view printer_name,
                                                         std::span<const std::uint8_t> data,
                                                         std::chrono::milliseconds limit) {
    if (printer_name_is_blank(printer_name)) {
        return std::unexpected(std::string(NO_PRINTER_NAME_MESSAGE));
    }
    const std::string name = quoted(printer_name);
    if (!valid_queue_name(printer_name)) {
        return std::unexpected("Printer " + name +
                               " is not installed (CUPS: no queue can have this name).");
    }
    const std::string queue(printer_name);
    const std::string resource = "/printers/" + queue;

    Scheduler scheduler;
    if (auto connected = scheduler.connect(limit); !connected) {
        return std::unexpected("Could not print to " + name + ": " + connected.error() + ".");
    }
    // Every failure below reads the scheduler's message before any further call replaces it.
    auto failed = [&](const std::string& what, std::string detail = {}) {
        if (scheduler.timed_out()) {
            return std::unexpected("Could not print to " + name + ": " + scheduler.last_error() +
                                   ".");
        }
        if (detail.empty()) {
            detail = scheduler.last_error();
        }
        if (detail.ends_with('.')) {
            detail.pop_back();  // the message ends with its own full stop
        }
        return std::unexpected(what + " (CUPS: " + detail + ").");
    };

    const IppMessage created = create_job(scheduler.http(), resource);
    const std::string rejected = "The print spooler rejected the job for " + name;
    if (!created) {
        return failed(rejected, no_answer_text(scheduler.http()));
    }
    const ipp_status_t status = ippGetStatusCode(created.get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
        return failed("Printer " + name + " is not installed");
    }
    if (status > IPP_STATUS_OK_CONFLICTING) {
        return failed(rejected);
    }
    ipp_attribute_t* id = ippFindAttribute(created.get(), "job-id", IPP_TAG_INTEGER);
    const int job = id != nullptr ? ippGetInteger(id, 0) : 0;
    if (job <= 0) {
        return failed(rejected, "the answer names no job");
    }

    // A job whose document did not arrive whole is cancelled, so no part of it prints; after a
    // time-out the scheduler is not asked again.
    auto abandon = [&](const std::string& what, std::string detail = {}) {
        auto result = failed(what, std::move(detail));
        if (!scheduler.timed_out()) {
            cupsCancelJob2(scheduler.http(), queue.c_str(), job, 0);
        }
        return result;
    };
    if (cupsStartDocument(scheduler.http(), queue.c_str(), job, SPOOLER_DOCUMENT_NAME,
                          CUPS_FORMAT_RAW, 1) != HTTP_STATUS_CONTINUE) {
        return abandon("Starting the document for " + name + " failed");
    }
    if (cupsWriteRequestData(scheduler.http(), reinterpret_cast<const char*>(data.data()),
                             data.size()) != HTTP_STATUS_CONTINUE) {
        return abandon("Writing the print data for " + name + " failed");
    }
    // What cupsFinishDocument does, except that it reports the status of the previous request
    // (a success) when no answer arrives at all.
    const IppMessage response{cupsGetResponse(scheduler.http(), resource.c_str())};
    if (!response) {
        return abandon("The scheduler did not confirm the print data for " + name,
                       no_answer_text(scheduler.http()));
    }
    if (ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) {
        return abandon("The scheduler did not accept the print data for " + name);
    }
    return {};
}

std::expected<PrinterStatus, std::string> query_spooler_status_within(
    std::string_view printer_name, std::chrono::milliseconds limit) {
    if (printer_name_is_blank(printer_name)) {
        return std::unexpected(std::string(NO_PRINTER_NAME_MESSAGE));
    }
    const std::string name = quoted(printer_name);
    if (!valid_queue_name(printer_name)) {
        return std::unexpected("Printer " + name +
                               " is not installed (CUPS: no queue can have this name).");
    }
    const std::string resource = "/printers/" + std::string(printer_name);
    Scheduler scheduler;
    if (auto connected = scheduler.connect(limit); !connected) {
        return std::unexpected("Could not print to " + name + ": " + connected.error() + ".");
    }
    const std::string uri = printer_uri(resource);
    static const char* const wanted[] = {"printer-state", "printer-state-reasons",
                                         "printer-is-accepting-jobs", "queued-job-count"};
    IppMessage request{ippNewRequest(IPP_OP_GET_PRINTER_ATTRIBUTES)};
    if (!request ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr,
                      uri.c_str()) ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                      nullptr, cupsUser()) ||
        !ippAddStrings(request.get(), IPP_TAG_OPERATION, IPP_TAG_KEYWORD, "requested-attributes",
                       static_cast<int>(std::size(wanted)), nullptr, wanted)) {
        return std::unexpected("Could not print to " + name + ": out of memory.");
    }
    const IppMessage response{cupsDoRequest(scheduler.http(), request.release(), resource.c_str())};
    if (!response || scheduler.timed_out()) {
        return std::unexpected("Could not print to " + name + ": " + scheduler.last_error() + ".");
    }
    const ipp_status_t status = ippGetStatusCode(response.get());
    if (status > IPP_STATUS_OK_CONFLICTING) {
        std::string detail = scheduler.last_error();
        if (detail.ends_with('.')) {
            detail.pop_back();  // the message ends with its own full stop
        }
        return std::unexpected((status == IPP_STATUS_ERROR_NOT_FOUND
                                    ? "Printer " + name + " is not installed"
                                    : "Could not read the state of " + name) +
                               " (CUPS: " + detail + ").");
    }
    ipp_attribute_t* state = ippFindAttribute(response.get(), "printer-state", IPP_TAG_ENUM);
    ipp_attribute_t* reasons =
        ippFindAttribute(response.get(), "printer-state-reasons", IPP_TAG_KEYWORD);
    ipp_attribute_t* accepting =
        ippFindAttribute(response.get(), "printer-is-accepting-jobs", IPP_TAG_BOOLEAN);
    ipp_attribute_t* queued = ippFindAttribute(response.get(), "queued-job-count", IPP_TAG_INTEGER);
    std::vector<std::string> reason_list;
    for (int i = 0; reasons != nullptr && i < ippGetCount(reasons); ++i) {
        if (const char* reason = ippGetString(reasons, i, nullptr)) {
            reason_list.emplace_back(reason);
        }
    }
    return status_from_cups(
        state != nullptr ? ippGetInteger(state, 0) : 0, reason_list,
        accepting == nullptr || ippGetBoolean(accepting, 0) != 0,
        queued != nullptr ? static_cast<std::size_t>(std::max(ippGetInteger(queued, 0), 0)) : 0);
}

}  // namespace cups

std::expected<PrinterStatus, std::string> query_spooler_status(std::string_view printer_name) {
    return cups::query_spooler_status_within(printer_name, cups::SCHEDULER_TIME_LIMIT);
}

std::expected<void, std::string> send_raw_spooler(std::string_view printer_name,
                                                  std::span<const std::uint8_t> data) {
    return cups::send_raw_spooler_within(printer_name, data, cups::SCHEDULER_TIME_LIMIT);
}

}  // namespace tavrel
