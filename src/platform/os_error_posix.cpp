#include <cerrno>
#include <cstring>

#include "platform/os_error.h"

namespace tavrel::platform {

std::string os_error_text(int code) {
    char buffer[256];
    // The GNU strerror_r returns the text, which may or may not be `buffer`.
    const char* text = strerror_r(code, buffer, sizeof buffer);
    return std::string(text) + " (os error " + std::to_string(code) + ")";
}

OsError last_os_error(std::string_view call) {
    return OsError{std::string(call), errno};
}

OsError last_socket_error(std::string_view call) {
    return OsError{std::string(call), errno};
}

}  // namespace tavrel::platform
