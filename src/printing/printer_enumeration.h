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

}  // namespace tavrel
