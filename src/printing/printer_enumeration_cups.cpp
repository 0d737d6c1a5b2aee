#include <cups/cups.h>

#include <algorithm>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "printing/printer_enumeration.h"
#include "text/utf8.h"

// One CUPS-Get-Printers request to the configured scheduler on a connection of our own, instead of
// cupsGetDests: that one browses DNS-SD for network printers (with a timeout of about a second) and
// adds lpoptions instances, neither of which belongs in the list of installed queues. Classes are
// kept: a job can be sent to a class by its name like to any queue. Every call is a fresh request,
// and all state of libcups used here is per thread, so concurrent calls share nothing.

namespace tavrel {
namespace {

struct HttpClose {
    void operator()(http_t* http) const { httpClose(http); }
};
using HttpConnection = std::unique_ptr<http_t, HttpClose>;

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDelete>;

// Bounds the connection attempt; the scheduler is local, so this only matters for a remote
// CUPS_SERVER that does not answer.
constexpr int CONNECT_TIMEOUT_MS = 5000;

// One line, whatever the scheduler put into its status message.
std::string failure(std::string detail) {
    std::replace_if(
        detail.begin(), detail.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return "Could not list the CUPS printers: " + detail;
}

std::string last_cups_error() {
    const char* text = cupsLastErrorString();
    return text != nullptr ? text : ippErrorString(cupsLastError());
}

// libcups would otherwise ask for a password on the terminal the agent was started from.
const char* no_password(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/,
                        const char* /*resource*/, void* /*user_data*/) {
    return nullptr;
}

}  // namespace

std::expected<PrinterNameList, std::string> enumerate_printers() {
    cupsSetPasswordCB2(no_password, nullptr);  // affects the calling thread only

    const std::string server = cupsServer();
    const int port = ippPort();
    HttpConnection http{httpConnect2(server.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                                     CONNECT_TIMEOUT_MS, nullptr)};
    if (!http) {
        // libcups reports every failed connection as "Host is down"; the address says more.
        const std::string address =
            server.starts_with('/') ? server : server + ":" + std::to_string(port);
        return std::unexpected(failure("cannot connect to the scheduler at " + address + " (" +
                                       last_cups_error() + ")"));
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
    IppMessage response{cupsDoRequest(http.get(), request.release(), "/")};
    if (!response) {
        return std::unexpected(failure(last_cups_error()));
    }
    const ipp_status_t status = ippGetStatusCode(response.get());
    if (status == IPP_STATUS_ERROR_NOT_FOUND) {
        return PrinterNameList{};  // the scheduler's answer when no queue exists
    }
    if (status > IPP_STATUS_OK_CONFLICTING) {
        return std::unexpected(failure(last_cups_error()));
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

}  // namespace tavrel
