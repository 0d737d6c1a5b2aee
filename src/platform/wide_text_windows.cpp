#include "platform/wide_text_windows.h"

#include <cstddef>

#include "text/utf8.h"

// Converted by hand rather than with MultiByteToWideChar/WideCharToMultiByte: their handling of
// ill-formed input differs between Windows versions, and callers rely on exact replacement rules
// (the same as for UTF-8 everywhere else in the agent).
namespace tavrel::platform {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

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
std::optional<char32_t> next_wide_code_point(std::wstring_view text, std::size_t& i) {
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
    for (std::size_t i = 0; i < text.size();) {
        append_utf16(out, tavrel::next_code_point(text, i));
    }
    return out;
}

std::string wide_to_utf8(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        append_utf8(out, next_wide_code_point(text, i).value_or(REPLACEMENT));
    }
    return out;
}

std::optional<std::string> wide_to_utf8_strict(std::wstring_view text) {
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const auto c = next_wide_code_point(text, i);
        if (!c) {
            return std::nullopt;
        }
        append_utf8(out, *c);
    }
    return out;
}

}  // namespace tavrel::platform
