#pragma once

#include <optional>
#include <string>
#include <string_view>

// The system's legacy code pages, for files and output of programs that do not speak UTF-8.
namespace tavrel::platform {

// `text` in the ANSI code page (the one Windows Script Host reads a script without a byte-order
// mark in), when every character has an exact counterpart there; none otherwise. Other systems
// have no ANSI code page: ASCII text is given back unchanged, anything else has none.
[[nodiscard]] std::optional<std::string> to_ansi_code_page_exactly(std::string_view text);

// Output of a system tool, which writes in the console's OEM code page (for example 850 on a
// German Windows), as UTF-8. Elsewhere the output is taken as UTF-8 with invalid sequences
// replaced by U+FFFD.
[[nodiscard]] std::string decode_tool_output(std::string_view bytes);

}  // namespace tavrel::platform
