#pragma once

#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrel {

// Longest texts a print job may carry. A host name has at most 253 bytes; Windows' own limit for a
// printer name is far below 255; a document name is only ever logged.
inline constexpr std::size_t MAX_IP_BYTES = 253;
inline constexpr std::size_t MAX_PRINTER_NAME_BYTES = 255;
inline constexpr std::size_t MAX_DOC_NAME_BYTES = 256;

inline constexpr std::string_view IP_TOO_LONG = "Invalid ip: use at most 253 bytes.";
inline constexpr std::string_view PRINTER_NAME_TOO_LONG =
    "Invalid osPrinterName: use at most 255 bytes.";
inline constexpr std::string_view DOC_NAME_TOO_LONG = "Invalid docName: use at most 256 bytes.";

// The texts of a print job as found in its body (none when missing or not a string).
struct PageTexts {
    std::optional<std::string_view> ip;
    std::optional<std::string_view> os_printer_name;
    std::optional<std::string_view> doc_name;
};

// The refusal for the first text over its bound, or none. Checked on the parsed body before any
// text is copied, so a page cannot make the agent hold or repeat megabytes of a name.
std::optional<std::string_view> oversized_page_text(const PageTexts& texts);

}  // namespace tavrel
