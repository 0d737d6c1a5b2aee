#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

bool is_valid_utf8(std::string_view bytes);

// Valid UTF-8 with every invalid sequence replaced by U+FFFD (one per maximal invalid subpart).
std::string decode_utf8_lossy(std::string_view bytes);

void append_utf8(std::string& out, char32_t code_point);

// The character at `pos`, moving `pos` past it; an invalid sequence gives U+FFFD and `pos` moves
// past its maximal invalid subpart.
char32_t next_code_point(std::string_view bytes, std::size_t& pos);

// Characters with the Unicode White_Space property.
bool is_unicode_space(char32_t code_point);

// Trims Unicode white space at both ends of valid UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

// Splits valid UTF-8 text at runs of Unicode white space; no empty pieces.
std::vector<std::string_view> split_at_unicode_space(std::string_view text);

// C0 control characters and DEL.
bool has_control_character(std::string_view text);

std::string ascii_lower(std::string_view text);
std::string ascii_upper(std::string_view text);

}  // namespace tavrel
