#pragma once

#include <expected>
#include <string>
#include <string_view>

#include "printing/printer_names.h"

namespace tavrel {

// The printers installed for the current user (Windows spooler, or the CUPS queues on Linux).
// Fresh on every call; callable from any thread.
std::expected<PrinterNameList, std::string> enumerate_printers();

// What --list-printers says when there is none: where to add one on this system.
std::string_view no_printers_text();

// The words every report of a print system that cannot be reached at all carries (the banner,
// --list-printers, /printers and so the till page), unlike a print system without printers.
inline constexpr std::string_view PRINT_SYSTEM_UNREACHABLE = "the print system is not reachable";

}  // namespace tavrel
