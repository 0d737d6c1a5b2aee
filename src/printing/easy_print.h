#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Whether an installed printer's driver is Remote Desktop's Easy Print driver (called Terminal
// Services Easy Print before Windows Server 2008 R2). A printer redirected through it turns every
// job into an XPS document for the client's driver: raw receipt bytes cannot print there, and
// WritePrinter fails ("WritePrinter() with RAW data fails to print with TS Easy Print",
// https://learn.microsoft.com/en-us/troubleshoot/windows/win32/writeprinter-raw-data-not-print).
bool is_easy_print_driver(std::string_view driver_name);

// What a page is told for such a printer: why, and the administrator's setting that lets the
// printer's own driver be used instead.
std::string easy_print_message(std::string_view printer_name);

}  // namespace tavrel
