#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base64/base64.h"
#include "http/printer_request.h"
#include "http/request.h"
#include "http/response.h"
#include "http/service_state.h"

namespace tavrel {

inline constexpr const char* DEFAULT_DOC_NAME = "Tavrel POS receipt";

// A document name is only ever logged.
inline constexpr std::size_t MAX_DOC_NAME_BYTES = 256;
inline constexpr std::string_view DOC_NAME_TOO_LONG = "Invalid docName: use at most 256 bytes.";
// A "jobId" that is not valid_job_id (jobs/job_id.h).
inline constexpr std::string_view INVALID_JOB_ID =
    "Invalid jobId: use 1 to 64 letters, digits, '-', '_', '.' or ':'.";
// The 409 answer for a job id whose bytes were going out when an earlier run of the agent ended.
inline constexpr std::string_view MAYBE_PRINTED_MESSAGE =
    "This receipt may already have printed before the agent restarted. Check the printer; print "
    "it again with a new job id if it did not.";
// The 409 answer for a job id whose printer failed after bytes of the job had gone out to it.
inline constexpr std::string_view MAYBE_PRINTED_AFTER_FAILURE_MESSAGE =
    "This receipt may already have printed: the printer's connection failed while it was being "
    "sent. Check the printer; print it again with a new job id if it did not.";

// What a print request asks for, taken from its JSON body.
struct PrintJob {
    PrinterChoice printer;
    std::string doc_name = DEFAULT_DOC_NAME;
    std::optional<std::string> job_id;  // a valid "jobId": printed at most once per origin
    bool check_status = false;          // "checkStatus": true holds the job back unless ready
    Bytes data;
};

// POST /print: reads the job, hands its bytes to a transport and logs the outcome. The request has
// passed the origin and token policy. Memory for the parsed body and the print data is reserved
// from the shared budget first; a job id already printed for the request's origin is answered as a
// duplicate without printing, and one that may have printed (its printer failed after bytes of it
// went out, or the agent ended meanwhile) is refused with 409.
Response handle_print(const Request& request, ServiceState& state);

}  // namespace tavrel
