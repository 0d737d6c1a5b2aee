#include "platform/wide_text_windows.h"

#include <cstddef>
#include <cstdint>

// Converted by hand rather than with MultiByteToWideChar/WideCharToMultiByte: their handling of
// ill-formed input differs between Windows versions, and callers rely on exact replacement rules.
namespace tavrel::platform {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

void append_utf8(std::string& out, char32_t c) {
    if (c < 0x80) {
        out.push_back(static_cast<char>(c));
    } else if (c < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (c >> 6)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else if (c < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (c >> 12)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (c >> 18)));
        out.push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void append_utf16(std::wstring& out, char32_t c) {
    if (c < 0x10000) {
        out.push_back(static_cast<wchar_t>(c));
    } else {
        c -= 0x10000;
        out.push_back(static_cast<wchar_t>(0xD800 | (c >> 10)));
        out.push_back(static_cast<wchar_t>(0xDC00 | (c & 0x3FF)));
    }
}

bool is_high_surrogate(char32_t unit) {
    return unit >= 0xD800 && unit <= 0xDBFF;
}
bool is_low_surrogate(char32_t unit) {
    return unit >= 0xDC00 && unit <= 0xDFFF;
}

// Decodes the code point at `i` and advances past it; an unpaired surrogate yields nothing.
std::optional<char32_t> next_code_point(std::wstring_view text, std::size_t& i) {
    const char32_t unit = static_cast<char16_t>(text[i++]);
    if (is_high_surrogate(unit)) {
        if (i < text.size() && is_low_surrogate(static_cast<char16_t>(text[i]))) {
            const char32_t low = static_cast<char16_t>(text[i++]);
            return 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        }
        return std::nullopt;
    }
    if (is_low_surrogate(unit)) {
        return std::nullopt;
    }
    return unit;
}

}  // namespace

std::wstring utf8_to_wide(std::string_view text) {
    std::wstring out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto lead = static_cast<std::uint8_t>(text[i]);
        if (lead < 0x80) {
            out.push_back(static_cast<wchar_t>(lead));
            ++i;
            continue;
        }
        std::size_t length = 0;
        char32_t c = 0;
        // The allowed range of the second byte rules out overlong forms, surrogates and values
        // above U+10FFFF, so a maximal ill-formed subsequence ends at the first byte outside it.
        std::uint8_t second_low = 0x80;
        std::uint8_t second_high = 0xBF;
        if (lead >= 0xC2 && lead <= 0xDF) {
            length = 2;
            c = lead & 0x1F;
        } else if (lead >= 0xE0 && lead <= 0xEF) {
            length = 3;
            c = lead & 0x0F;
            if (lead == 0xE0)
                second_low = 0xA0;
            if (lead == 0xED)
                second_high = 0x9F;
        } else if (lead >= 0xF0 && lead <= 0xF4) {
            length = 4;
            c = lead & 0x07;
            if (lead == 0xF0)
                second_low = 0x90;
            if (lead == 0xF4)
                second_high = 0x8F;
        } else {
            out.push_back(static_cast<wchar_t>(REPLACEMENT));
            ++i;
            continue;
        }
        std::size_t taken = 1;
        bool complete = true;
        for (; taken < length; ++taken) {
            if (i + taken >= text.size()) {
                complete = false;
                break;
            }
            const auto byte = static_cast<std::uint8_t>(text[i + taken]);
            const std::uint8_t low = taken == 1 ? second_low : 0x80;
            const std::uint8_t high = taken == 1 ? second_high : 0xBF;
            if (byte < low || byte > high) {
                complete = false;
                break;
            }
            c = (c << 6) | (byte & 0x3F);
        }
        if (complete) {
            append_utf16(out, c);
        } else {
            out.push_back(static_cast<wchar_t>(REPLACEMENT));
        }
        i += taken;
    }
    return out;
}

std::string wide_to_utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        append_utf8(out, next_code_point(text, i).value_or(REPLACEMENT));
    }
    return out;
}

std::optional<std::string> wide_to_utf8_strict(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = next_code_point(text, i);
        if (!c) {
            return std::nullopt;
        }
        append_utf8(out, *c);
    }
    return out;
}

}  // namespace tavrel::platform
