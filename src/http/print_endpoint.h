#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base64/base64.h"
#include "http/request.h"
#include "http/response.h"
#include "http/service_state.h"
#include "printing/network_transport.h"

namespace tavrel {

inline constexpr const char* DEFAULT_DOC_NAME = "Tavrel POS receipt";

// What a print request asks for, taken from its JSON body.
struct PrintJob {
    std::optional<std::string> transport;
    std::optional<std::string> os_printer_name;
    std::optional<std::string> ip;
    std::uint16_t port = DEFAULT_PRINTER_PORT;
    std::string doc_name = DEFAULT_DOC_NAME;
    std::optional<std::string> job_id;  // a valid "jobId": printed at most once per origin
    bool check_status = false;          // "checkStatus": true holds the job back unless ready
    Bytes data;
};

// Names the target in the job log: the Windows printer name when given, else "{ip}:{port}".
std::string printer_label(const PrintJob& job);

// POST /print: reads the job, hands its bytes to a transport and logs the outcome. The request has
// passed the origin and token policy. Memory for the parsed body and the print data is reserved
// from the shared budget first; a job id already printed for the request's origin is answered as a
// duplicate without printing.
Response handle_print(const Request& request, ServiceState& state);

}  // namespace tavrel
