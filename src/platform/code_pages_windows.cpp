#include <windows.h>

#include <climits>

#include "platform/code_pages.h"
#include "platform/code_pages_windows.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {

std::string decode_code_page(std::string_view bytes, unsigned code_page) {
    if (bytes.empty() || bytes.size() > INT_MAX) {
        return {};
    }
    const int size = static_cast<int>(bytes.size());
    const int length = MultiByteToWideChar(code_page, 0, bytes.data(), size, nullptr, 0);
    if (length <= 0) {
        return std::string(bytes.size(), '?');
    }
    std::wstring wide(static_cast<std::size_t>(length), L'\0');
    MultiByteToWideChar(code_page, 0, bytes.data(), size, wide.data(), length);
    return wide_to_utf8(wide);
}

std::optional<std::string> encode_code_page_exactly(std::string_view text, unsigned code_page) {
    if (code_page == CP_UTF8) {
        return std::string(text);
    }
    const std::wstring wide = utf8_to_wide(text);
    if (wide.empty()) {
        return std::string();
    }
    if (wide.size() > INT_MAX / 4) {
        return std::nullopt;
    }
    const int size = static_cast<int>(wide.size());
    BOOL defaulted = FALSE;
    const int length = WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size,
                                           nullptr, 0, nullptr, &defaulted);
    if (length <= 0 || defaulted) {
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(length), '\0');
    WideCharToMultiByte(code_page, WC_NO_BEST_FIT_CHARS, wide.data(), size, bytes.data(), length,
                        nullptr, &defaulted);
    // A character the code page lacks may still come out as a look-alike; only an exact round
    // trip is the same text.
    if (defaulted || decode_code_page(bytes, code_page) != wide_to_utf8(wide)) {
        return std::nullopt;
    }
    return bytes;
}

std::optional<std::string> to_ansi_code_page_exactly(std::string_view text) {
    return encode_code_page_exactly(text, GetACP());
}

// schtasks.exe writes its (localized) messages in the console's OEM code page, not in UTF-8.
std::string decode_tool_output(std::string_view bytes) {
    return decode_code_page(bytes, GetOEMCP());
}

}  // namespace tavrel::platform
