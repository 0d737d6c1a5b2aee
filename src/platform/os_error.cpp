#include "platform/os_error.h"

namespace tavrel::platform {

std::string OsError::text() const {
    return os_error_text(code);
}

std::string OsError::text_with_call() const {
    return call + ": " + text();
}

}  // namespace tavrel::platform
