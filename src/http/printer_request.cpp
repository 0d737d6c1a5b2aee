#include "http/printer_request.h"

#include <cmath>
#include <cstdint>
#include <utility>

#include "event_log/event_log.h"
#include "printing/network_transport.h"
#include "text/excerpt.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

bool usable(const std::optional<std::string_view>& text) {
    return text && !trim_unicode_space(*text).empty();
}

// A "port" number clamped to 0 to 65535 with its fraction dropped; 0 stands for the default, as
// it does for the network transport, so the label names the port actually connected to.
std::uint16_t printer_port(const JsonValue* printer) {
    const JsonValue* port = json_get(printer, "port");
    if (port == nullptr || port->kind() != JsonKind::Number)
        return DEFAULT_PRINTER_PORT;
    const double value = port->number();
    if (!(value >= 1))
        return DEFAULT_PRINTER_PORT;
    if (value >= 65535)
        return 65535;
    return static_cast<std::uint16_t>(std::trunc(value));
}

std::string printer_label(const std::optional<std::string_view>& name,
                          const std::optional<std::string_view>& ip, std::uint16_t port) {
    if (name)
        return std::string(*name);
    return std::string(ip.value_or("?")) + ":" + std::to_string(port);
}

}  // namespace

std::expected<PrinterChoice, std::string_view> read_printer_choice(const JsonValue& body) {
    const JsonValue* printer = json_get(&body, "printer");
    if (printer != nullptr && printer->kind() != JsonKind::Object)
        printer = nullptr;
    const auto ip = json_get_string(printer, "ip");
    const auto name = json_get_string(printer, "osPrinterName");
    if (ip && ip->size() > MAX_IP_BYTES)
        return std::unexpected(IP_TOO_LONG);
    if (name && name->size() > MAX_PRINTER_NAME_BYTES)
        return std::unexpected(PRINTER_NAME_TOO_LONG);

    const std::uint16_t port = printer_port(printer);
    const auto transport = json_get_string(&body, "transport");
    std::optional<bool> network;
    if (transport == "tcp")
        network = true;
    else if (transport == "spooler")
        network = false;
    else if (usable(name))
        network = false;
    else if (usable(ip))
        network = true;

    PrinterChoice choice{std::nullopt, printer_label(name, ip, port)};
    if (network == true)
        choice.target = NetworkPrinter{std::string(ip.value_or("")), port};
    else if (network == false)
        choice.target = InstalledPrinter{std::string(name.value_or(""))};
    return choice;
}

Response memory_refusal(std::string_view what, std::size_t bytes) {
    log_line("refused " + std::string(what) + ": " + std::to_string(bytes) +
             " more bytes of memory are not available now");
    return error_response(503, BUSY_MESSAGE);
}

std::expected<PrinterRequest, Response> read_printer_request(const Request& request,
                                                             MemoryBudget& budget,
                                                             std::string_view what) {
    const std::size_t tree_bytes = json_memory_bound(request.body);
    auto reservation = MemoryReservation::try_take(budget, tree_bytes);
    if (!reservation)
        return std::unexpected(memory_refusal(what, tree_bytes));
    auto body = parse_json(request.body);
    if (!body)
        return std::unexpected(error_response(400, "Invalid JSON body: " + excerpt(body.error())));
    auto printer = read_printer_choice(*body);
    if (!printer)
        return std::unexpected(error_response(400, printer.error()));
    return PrinterRequest{std::move(*reservation), std::move(*body), std::move(*printer)};
}

}  // namespace tavrel
