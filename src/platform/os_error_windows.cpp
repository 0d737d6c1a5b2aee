#include "platform/os_error.h"

#include <windows.h>
#include <winsock2.h>

#include <cwctype>
#include <string>

#include "platform/wide_text_windows.h"

namespace tavrel::platform {

std::string os_error_text(int code) {
    wchar_t buffer[2048];
    const DWORD length = FormatMessageW(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                                        nullptr, static_cast<DWORD>(code), 0, buffer,
                                        static_cast<DWORD>(std::size(buffer)), nullptr);
    std::wstring_view description(buffer, length);
    // The system's texts end with CR LF, which would break a log line in two.
    while (!description.empty() && std::iswspace(static_cast<wint_t>(description.back()))) {
        description.remove_suffix(1);
    }
    std::string text =
        description.empty() ? "Unknown error " + std::to_string(code) : wide_to_utf8(description);
    return text + " (os error " + std::to_string(code) + ")";
}

OsError last_os_error(std::string_view call) {
    return OsError{std::string(call), static_cast<int>(GetLastError())};
}

OsError last_socket_error(std::string_view call) {
    return OsError{std::string(call), WSAGetLastError()};
}

}  // namespace tavrel::platform
