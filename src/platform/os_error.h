#pragma once

#include <string>

namespace tavrel::platform {

// "{description} (os error {code})" for an error code of the platform's socket or file APIs.
std::string os_error_text(int code);

}  // namespace tavrel::platform
