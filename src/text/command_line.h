#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// One command-line argument quoted so that the Windows command-line splitting (the C runtime's
// and CommandLineToArgvW) gives back exactly `text`.
std::string quote_argument(std::string_view text);

}  // namespace tavrel
