#pragma once

#include <optional>
#include <string>

namespace tavrel::platform {

// The variable's value as UTF-8; none when it is not set or not valid Unicode.
std::optional<std::string> environment_variable(const char* name);

}  // namespace tavrel::platform
