#include "text/utf8.h"

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tavrel {
namespace {

struct Decoded {
    char32_t code_point;
    std::size_t length;  // bytes consumed; for an invalid sequence, the maximal subpart to skip
    bool valid;
};

// Decodes one character at `pos` following the Unicode "maximal subpart" rules, so that
// invalid input is replaced exactly as other UTF-8 decoders do it.
Decoded decode_at(std::string_view s, std::size_t pos) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t b0 = byte(pos);
    if (b0 < 0x80) {
        return {b0, 1, true};
    }
    std::size_t need = 0;
    char32_t cp = 0;
    std::uint8_t lo = 0x80;
    std::uint8_t hi = 0xBF;
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        if (b0 == 0xE0)
            lo = 0xA0;
        if (b0 == 0xED)
            hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0)
            lo = 0x90;
        if (b0 == 0xF4)
            hi = 0x8F;
    } else {
        return {0xFFFD, 1, false};
    }
    std::size_t i = 1;
    for (; i <= need; ++i) {
        if (pos + i >= s.size()) {
            return {0xFFFD, i, false};
        }
        const std::uint8_t b = byte(pos + i);
        const std::uint8_t min = (i == 1) ? lo : 0x80;
        const std::uint8_t max = (i == 1) ? hi : 0xBF;
        if (b < min || b > max) {
            return {0xFFFD, i, false};
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    return {cp, need + 1, true};
}

}  // namespace

bool is_valid_utf8(std::string_view bytes) {
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (!d.valid)
            return false;
        pos += d.length;
    }
    return true;
}

std::string decode_utf8_lossy(std::string_view bytes) {
    if (is_valid_utf8(bytes)) {
        return std::string(bytes);
    }
    std::string out;
    out.reserve(bytes.size() + 8);
    for (std::size_t pos = 0; pos < bytes.size();) {
        const Decoded d = decode_at(bytes, pos);
        if (d.valid) {
            out.append(bytes.substr(pos, d.length));
        } else {
            append_utf8(out, 0xFFFD);
        }
        pos += d.length;
    }
    return out;
}

char32_t next_code_point(std::string_view bytes, std::size_t& pos) {
    const Decoded d = decode_at(bytes, pos);
    pos += d.length;
    return d.valid ? d.code_point : 0xFFFD;
}

void append_utf8(std::string& out, char32_t cp) {
    char bytes[4];
    out.append(bytes, write_utf8(bytes, cp));
}

bool is_unicode_space(char32_t c) {
    return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
           (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
           c == 0x205F || c == 0x3000;
}

namespace {

// Length in bytes of the white-space character that ends at `end`, or 0.
std::size_t space_before(std::string_view s, std::size_t end) {
    std::size_t start = end;
    do {
        --start;
    } while (start > 0 && end - start < 4 && (static_cast<std::uint8_t>(s[start]) & 0xC0) == 0x80);
    const Decoded d = decode_at(s, start);
    return (d.valid && start + d.length == end && is_unicode_space(d.code_point)) ? d.length : 0;
}

}  // namespace

std::string_view trim_unicode_space(std::string_view text) {
    std::size_t begin = 0;
    while (begin < text.size()) {
        const Decoded d = decode_at(text, begin);
        if (!d.valid || !is_unicode_space(d.code_point))
            break;
        begin += d.length;
    }
    std::size_t end = text.size();
    while (end > begin) {
        const std::size_t n = space_before(text, end);
        if (n == 0)
            break;
        end -= n;
    }
    return text.substr(begin, end - begin);
}

std::vector<std::string_view> split_at_unicode_space(std::string_view text) {
    std::vector<std::string_view> pieces;
    std::optional<std::size_t> piece_start;
    for (std::size_t pos = 0; pos < text.size();) {
        const Decoded d = decode_at(text, pos);
        const bool space = d.valid && is_unicode_space(d.code_point);
        if (space && piece_start) {
            pieces.push_back(text.substr(*piece_start, pos - *piece_start));
            piece_start.reset();
        } else if (!space && !piece_start) {
            piece_start = pos;
        }
        pos += d.length;
    }
    if (piece_start) {
        pieces.push_back(text.substr(*piece_start));
    }
    return pieces;
}

std::string ascii_lower(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_upper(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    while (!text.empty()) {
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view{} : text.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        lines.push_back(line);
    }
    return lines;
}

bool has_control_character(std::string_view text) {
    return std::ranges::any_of(
        text, [](char c) { return is_control_byte(static_cast<unsigned char>(c)); });
}

std::string utf16le_with_byte_order_mark(std::string_view text) {
    std::string bytes = "\xFF\xFE";
    bytes.reserve(2 + 2 * text.size());
    const auto put_unit = [&bytes](char32_t unit) {
        bytes += static_cast<char>(unit & 0xFF);
        bytes += static_cast<char>(unit >> 8);
    };
    for (std::size_t i = 0; i < text.size();) {
        const char32_t c = next_code_point(text, i);
        if (c < 0x10000) {
            put_unit(c);
        } else {
            put_unit(0xD800 + ((c - 0x10000) >> 10));
            put_unit(0xDC00 + ((c - 0x10000) & 0x3FF));
        }
    }
    return bytes;
}

std::string decode_utf16le_lossy(std::string_view bytes) {
    std::string text;
    text.reserve(bytes.size() / 2);
    const auto unit_at = [bytes](std::size_t i) {
        return static_cast<char32_t>(static_cast<unsigned char>(bytes[i]) |
                                     (static_cast<unsigned char>(bytes[i + 1]) << 8));
    };
    std::size_t i = 0;
    for (; i + 1 < bytes.size(); i += 2) {
        const char32_t unit = unit_at(i);
        if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < bytes.size()) {
            const char32_t low = unit_at(i + 2);
            if (low >= 0xDC00 && low < 0xE000) {
                append_utf8(text, 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00));
                i += 2;
                continue;
            }
        }
        append_utf8(text, unit >= 0xD800 && unit < 0xE000 ? 0xFFFD : unit);
    }
    if (i < bytes.size()) {
        append_utf8(text, 0xFFFD);
    }
    return text;
}

}  // namespace tavrel
