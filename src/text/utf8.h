#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string decode_utf8_lossy(std::string_view bytes);

// Writes the one to four UTF-8 bytes of `cp` at `out` and gives the position after them. Inline:
// the JSON reader calls it for every escape it decodes.
inline char* write_utf8(char* out, char32_t cp) {
    if (cp < 0x80) {
        *out++ = static_cast<char>(cp);
    } else if (cp < 0x800) {
        *out++ = static_cast<char>(0xC0 | (cp >> 6));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        *out++ = static_cast<char>(0xE0 | (cp >> 12));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        *out++ = static_cast<char>(0xF0 | (cp >> 18));
        *out++ = static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        *out++ = static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        *out++ = static_cast<char>(0x80 | (cp & 0x3F));
    }
    return out;
}

void append_utf8(std::string& out, char32_t code_point);

// The byte-order mark FF FE and the text as UTF-16 code units, low byte first.
std::string utf16le_with_byte_order_mark(std::string_view text);

// UTF-16 code units, low byte first (no byte-order mark expected), as UTF-8; an unpaired
// surrogate or an odd last byte gives U+FFFD.
std::string decode_utf16le_lossy(std::string_view bytes);

// The character at `pos`, moving `pos` past it; an invalid sequence gives U+FFFD and `pos` moves
// past its maximal invalid subpart.
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

// Characters with the Unicode White_Space property.
bool is_unicode_space(char32_t code_point);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Splits valid UTF-8 text at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_at_unicode_space(std::string_view text);

// The lines of a text, each without its LF and a CR before that; a final LF ends the last line
// rather than starting an empty one.
std::vector<std::string_view> split_lines(std::string_view text);

// C0 control characters and DEL.
constexpr bool is_control_byte(unsigned char byte) {
    return byte < 0x20 || byte == 0x7F;
}
bool has_control_character(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace tavrel
