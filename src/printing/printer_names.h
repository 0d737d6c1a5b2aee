#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// Names of the installed printers: sorted by UTF-8 bytes, each name once, names untrimmed.
using PrinterNameList = std::vector<std::string>;

// Drops names that are blank (Unicode white space only), sorts by bytes and removes duplicates.
PrinterNameList normalize_printer_names(std::vector<std::string> names);

// True when the name is empty or Unicode white space only (invalid UTF-8 is not blank).
bool printer_name_is_blank(std::string_view name);

}  // namespace tavrel
