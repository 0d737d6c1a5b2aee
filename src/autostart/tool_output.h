#pragma once

#include <string>
#include <string_view>

#include "platform/process.h"

namespace tavrel {

// The first three non-empty lines a system tool printed (standard output first), trimmed and
// joined with spaces, for a message to the user; "{tool} failed without any output." when it
// printed nothing.
std::string tool_failure_text(const platform::CapturedRun& output, std::string_view tool);

}  // namespace tavrel
