#include <algorithm>

#include "platform/code_pages.h"
#include "text/utf8.h"

namespace tavrel::platform {

std::optional<std::string> to_ansi_code_page_exactly(std::string_view text) {
    if (std::ranges::all_of(text, [](char c) { return static_cast<unsigned char>(c) < 0x80; })) {
        return std::string(text);
    }
    return std::nullopt;
}

std::string decode_tool_output(std::string_view bytes) {
    return decode_utf8_lossy(bytes);
}

}  // namespace tavrel::platform
