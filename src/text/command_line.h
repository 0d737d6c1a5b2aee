#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

// One command-line argument quoted so that the Windows command-line splitting (the C runtime's
// and CommandLineToArgvW) gives back exactly `text`.
std::string quote_argument(std::string_view text);

// Appends each argument quoted as above, one space between it and what comes before.
void append_quoted_arguments(std::string& line, const std::vector<std::string>& arguments);

}  // namespace tavrel
