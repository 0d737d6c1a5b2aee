#include "printing/printer_names.h"

#include <algorithm>

#include "text/utf8.h"

namespace tavrel {

PrinterNameList normalize_printer_names(std::vector<std::string> names) {
    std::erase_if(names, [](const std::string& name) { return trim_unicode_space(name).empty(); });
    std::stable_sort(names.begin(), names.end());  // std::string compares as unsigned bytes
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

bool printer_name_is_blank(std::string_view name) {
    return trim_unicode_space(decode_utf8_lossy(name)).empty();
}

}  // namespace tavrel
