#include "printing/printer_enumeration.h"

#include <windows.h>
#include <winspool.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"

namespace tavrel {
namespace {

constexpr DWORD ENUM_FLAGS = PRINTER_ENUM_LOCAL | PRINTER_ENUM_CONNECTIONS;
constexpr DWORD LEVEL = 4;

std::string enumeration_error(DWORD code) {
    return "EnumPrinters failed (Windows error " + std::to_string(code) + ").";
}

// The name as UTF-8; a name stored inside the buffer is never read past the buffer's end.
std::string printer_name(const wchar_t* name, const std::byte* buffer, std::size_t size) {
    if (name == nullptr) {
        return {};
    }
    const auto first = reinterpret_cast<std::uintptr_t>(name);
    const auto start = reinterpret_cast<std::uintptr_t>(buffer);
    std::size_t limit = static_cast<std::size_t>(-1);
    if (first >= start && first < start + size) {
        limit = (start + size - first) / sizeof(wchar_t);
    }
    std::size_t length = 0;
    while (length < limit && name[length] != L'\0') {
        ++length;
    }
    return platform::wide_to_utf8(std::wstring_view(name, length));
}

}  // namespace

std::expected<PrinterNameList, std::string> enumerate_printers() {
    DWORD needed = 0;
    DWORD returned = 0;
    if (!EnumPrintersW(ENUM_FLAGS, nullptr, LEVEL, nullptr, 0, &needed, &returned)) {
        const DWORD code = GetLastError();
        if (code != ERROR_INSUFFICIENT_BUFFER) {
            return std::unexpected(enumeration_error(code));
        }
    }
    if (needed == 0) {
        return PrinterNameList{};
    }
    // new[] aligns for any fundamental type, so the entries can be read in place.
    const DWORD size = needed;
    const auto buffer = std::make_unique<std::byte[]>(size);
    if (!EnumPrintersW(ENUM_FLAGS, nullptr, LEVEL, reinterpret_cast<BYTE*>(buffer.get()), size,
                       &needed, &returned)) {
        return std::unexpected(enumeration_error(GetLastError()));
    }
    const std::size_t fitting = size / sizeof(PRINTER_INFO_4W);
    const std::size_t count = std::min<std::size_t>(returned, fitting);
    const auto* entries = reinterpret_cast<const PRINTER_INFO_4W*>(buffer.get());
    std::vector<std::string> names;
    names.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        names.push_back(printer_name(entries[i].pPrinterName, buffer.get(), size));
    }
    return normalize_printer_names(std::move(names));
}

std::string_view no_printers_text() {
    return "No printers found. Install the printer in Windows first (Settings -> Printers & "
           "scanners).";
}

}  // namespace tavrel
