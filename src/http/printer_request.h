#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "http/memory_budget.h"
#include "http/request.h"
#include "http/response.h"
#include "json/json_reader.h"
#include "printing/printer_target.h"

namespace tavrel {

// Longest printer texts a request may carry. A host name has at most 253 bytes; Windows' own limit
// for a printer name is far below 255.
inline constexpr std::size_t MAX_IP_BYTES = 253;
inline constexpr std::size_t MAX_PRINTER_NAME_BYTES = 255;

inline constexpr std::string_view IP_TOO_LONG = "Invalid ip: use at most 253 bytes.";
inline constexpr std::string_view PRINTER_NAME_TOO_LONG =
    "Invalid osPrinterName: use at most 255 bytes.";
inline constexpr std::string_view NO_TARGET_MESSAGE =
    "No IP address and no Windows printer name were supplied for this printer.";

// The printer a request names, from its "transport" member and its "printer" object. Printing and
// the status question read it alike, so a page handles both answers alike.
struct PrinterChoice {
    // None when the page named no transport and gave neither a usable printer name nor a usable
    // address: answered 502 with NO_TARGET_MESSAGE.
    std::optional<PrinterTarget> target;
    // How the log and the answers name the printer: the page's "osPrinterName" whenever it gave
    // one (whichever transport is used, even blank), as the till's staff know their printers by
    // those names; otherwise "{ip}:{port}" with the port connected to and "?" for no ip.
    std::string label;
};

// Takes the printer from a parsed body: "transport" exactly "tcp" or "spooler" picks the
// transport, else a name that is not blank picks the spooler, else an address that is not blank
// the network; names and addresses are used unchanged. A "port" number is clamped to 0 to 65535,
// its fraction dropped; 0, none or another kind mean 9100. Gives the refusal for an overlong ip or
// printer name, checked before any text is copied so a page cannot make the agent hold or repeat
// megabytes of a name.
[[nodiscard]] std::expected<PrinterChoice, std::string_view> read_printer_choice(
    const JsonValue& body);

// A request body parsed within the memory budget, with the printer it names. The parsed body's
// memory stays reserved while this lives.
struct PrinterRequest {
    MemoryReservation reservation;  // declared first: given back after the body is freed
    JsonValue body;
    PrinterChoice printer;
};

// Reserves the parsed body's bound from the budget, parses the body and reads its printer. The
// refusals are whole answers: 503 when memory is short (logged with `what`, "a print job"), 400
// for a body that is not JSON or an overlong printer text.
[[nodiscard]] std::expected<PrinterRequest, Response> read_printer_request(const Request& request,
                                                                           MemoryBudget& budget,
                                                                           std::string_view what);

// The 503 answer when the budget cannot spare `bytes` for `what`, with its log line.
Response memory_refusal(std::string_view what, std::size_t bytes);

}  // namespace tavrel
