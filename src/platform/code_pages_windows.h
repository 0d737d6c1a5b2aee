#pragma once

#include <optional>
#include <string>
#include <string_view>

// The conversions behind platform/code_pages.h, for a code page given by number (tested with
// fixed code pages, whatever the machine's own are).
namespace tavrel::platform {

// Bytes in `code_page` as UTF-8; bytes without a character there become U+FFFD.
[[nodiscard]] std::string decode_code_page(std::string_view bytes, unsigned code_page);

// UTF-8 text in `code_page`; none when a character has no exact counterpart there (no "best
// fit" such as "u" for "ü").
[[nodiscard]] std::optional<std::string> encode_code_page_exactly(std::string_view text,
                                                                  unsigned code_page);

}  // namespace tavrel::platform
