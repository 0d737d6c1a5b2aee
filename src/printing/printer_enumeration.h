#pragma once

#include <expected>
#include <string>

#include "printing/printer_names.h"

namespace tavrel {

// The printers installed for the current user (Windows spooler, or the CUPS queues on Linux).
// Fresh on every call; callable from any thread.
std::expected<PrinterNameList, std::string> enumerate_printers();

}  // namespace tavrel
