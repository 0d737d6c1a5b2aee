#include "text/xml_escape.h"

#include <charconv>

#include "text/utf8.h"

namespace tavrel {

std::string xml_escape(std::string_view text) {
    std::string escaped;
    escaped.reserve(text.size());
    for (const char c : text) {
        switch (c) {
            case '&':
                escaped += "&amp;";
                break;
            case '<':
                escaped += "&lt;";
                break;
            case '>':
                escaped += "&gt;";
                break;
            case '"':
                escaped += "&quot;";
                break;
            default:
                escaped += c;
        }
    }
    return escaped;
}

std::string xml_unescape(std::string_view text) {
    static constexpr std::pair<std::string_view, char> NAMED[] = {
        {"&amp;", '&'}, {"&lt;", '<'}, {"&gt;", '>'}, {"&quot;", '"'}, {"&apos;", '\''}};
    std::string plain;
    plain.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const std::string_view rest = text.substr(i);
        bool replaced = false;
        for (const auto& [entity, c] : NAMED) {
            if (rest.starts_with(entity)) {
                plain += c;
                i += entity.size();
                replaced = true;
                break;
            }
        }
        const std::size_t end = rest.find(';');
        if (!replaced && rest.starts_with("&#") && end != std::string_view::npos) {
            const bool hex = rest.size() > 2 && (rest[2] == 'x' || rest[2] == 'X');
            const std::string_view digits = rest.substr(hex ? 3 : 2, end - (hex ? 3 : 2));
            std::uint32_t value = 0;
            const auto [last, error] =
                std::from_chars(digits.data(), digits.data() + digits.size(), value, hex ? 16 : 10);
            if (error == std::errc{} && last == digits.data() + digits.size() && !digits.empty() &&
                value > 0 && value <= 0x10FFFF && (value < 0xD800 || value > 0xDFFF)) {
                append_utf8(plain, static_cast<char32_t>(value));
                i += end + 1;
                replaced = true;
            }
        }
        if (!replaced) {
            plain += text[i++];
        }
    }
    return plain;
}

}  // namespace tavrel
