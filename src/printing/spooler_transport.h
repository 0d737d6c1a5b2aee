#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "printing/printer_status.h"

namespace tavrel {

// The name every spooled job carries, whatever the page called its document.
inline constexpr const char* SPOOLER_DOCUMENT_NAME = "Tavrel POS Receipt";

inline constexpr const char* NO_PRINTER_NAME_MESSAGE =
    "No Windows printer name was supplied for this printer.";

// Submits `data` unchanged as one raw document to the installed printer of that name (the
// Windows spooler; a CUPS queue on Linux). Success means the spooler accepted every byte.
std::expected<void, std::string> send_raw_spooler(std::string_view printer_name,
                                                  std::span<const std::uint8_t> data);

// The spooler's view of the installed printer of that name (its state, the reasons it gives, and
// the jobs queued for it). Failures read as printing's do: an unknown printer is not installed.
std::expected<PrinterStatus, std::string> query_spooler_status(std::string_view printer_name);

}  // namespace tavrel
