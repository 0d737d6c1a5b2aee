#include "text/log_escape.h"

#include "text/excerpt.h"
#include "text/utf8.h"

namespace tavrel {

namespace {

// Characters that a viewer may show as a line break (U+2028, U+2029) or that reorder what follows
// them (the bidirectional marks, embeddings, overrides and isolates): U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069. All are three UTF-8 bytes starting with E2.
bool is_format_control(char32_t code_point) {
    return code_point == 0x200E || code_point == 0x200F || code_point == 0x2028 ||
           code_point == 0x2029 || (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

}  // namespace

std::string log_escape(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto append_u = [](std::string& out, char32_t code_point) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += HEX[(code_point >> shift) & 0xF];
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_control_byte(c)) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else if (c == 0xC2 || c == 0xE2) {
            // C1 controls (C2 80 to C2 9F) and the format controls above.
            std::size_t next = i;
            const char32_t code_point = next_code_point(text, next);
            if ((code_point >= 0x80 && code_point <= 0x9F) || is_format_control(code_point)) {
                append_u(out, code_point);
                i = next;
                continue;
            }
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string log_excerpt(std::string_view text) {
    return log_escape(excerpt(text));
}

}  // namespace tavrel
