#include <cups/cups.h>

#include <string>

#include "printing/cups_scheduler.h"
#include "printing/printer_names.h"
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

std::string quoted(std::string_view name) {
    return "\"" + std::string(name) + "\"";
}

// Create-Job by hand: cupsCreateJob first looks the queue up through the destination API, whose
// requests run on connections of their own, beyond the time limit of ours.
int create_job(http_t* http, const std::string& queue) {
    char uri[HTTP_MAX_URI];
    httpAssembleURIf(HTTP_URI_CODING_ALL, uri, sizeof uri, "ipp", nullptr, "localhost", ippPort(),
                     "/printers/%s", queue.c_str());
    IppMessage request{ippNewRequest(IPP_OP_CREATE_JOB)};
    if (!request ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_URI, "printer-uri", nullptr, uri) ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "requesting-user-name",
                      nullptr, cupsUser()) ||
        !ippAddString(request.get(), IPP_TAG_OPERATION, IPP_TAG_NAME, "job-name", nullptr,
                      SPOOLER_DOCUMENT_NAME)) {
        return 0;
    }
    const std::string resource = "/printers/" + queue;
    // cupsDoRequest frees the request in every case.
    IppMessage response{cupsDoRequest(http, request.release(), resource.c_str())};
    if (!response || ippGetStatusCode(response.get()) > IPP_STATUS_OK_CONFLICTING) {
        return 0;
    }
    ipp_attribute_t* id = ippFindAttribute(response.get(), "job-id", IPP_TAG_INTEGER);
    return id != nullptr ? ippGetInteger(id, 0) : 0;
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

    Scheduler scheduler;
    if (auto connected = scheduler.connect(limit); !connected) {
        return std::unexpected("Could not print to " + name + ": " + connected.error() + ".");
    }
    // Every failure below reads the scheduler's message before any further call replaces it.
    auto failed = [&](const std::string& what) {
        if (scheduler.timed_out()) {
            return std::unexpected("Could not print to " + name + ": " + scheduler.last_error() +
                                   ".");
        }
        std::string detail = scheduler.last_error();
        if (detail.ends_with('.')) {
            detail.pop_back();  // the message ends with its own full stop
        }
        return std::unexpected(what + " (CUPS: " + detail + ").");
    };

    const int job = create_job(scheduler.http(), queue);
    if (job == 0) {
        if (cupsLastError() == IPP_STATUS_ERROR_NOT_FOUND) {
            return failed("Printer " + name + " is not installed");
        }
        return failed("The print spooler rejected the job for " + name);
    }

    // A job whose document did not arrive whole is cancelled, so no part of it prints; after a
    // time-out the scheduler is not asked again.
    auto abandon = [&](const std::string& what) {
        auto result = failed(what);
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
    if (cupsFinishDocument(scheduler.http(), queue.c_str()) > IPP_STATUS_OK_CONFLICTING) {
        return abandon("The scheduler did not accept the print data for " + name);
    }
    return {};
}

}  // namespace cups

std::expected<void, std::string> send_raw_spooler(std::string_view printer_name,
                                                  std::span<const std::uint8_t> data) {
    return cups::send_raw_spooler_within(printer_name, data, cups::SCHEDULER_TIME_LIMIT);
}

}  // namespace tavrel
