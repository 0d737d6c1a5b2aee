#include "text/excerpt.h"

namespace tavrel {

std::string excerpt(std::string_view text, std::size_t max_bytes) {
    if (text.size() <= max_bytes)
        return std::string(text);
    std::size_t cut = max_bytes;
    // Never end inside a UTF-8 sequence: step back over continuation bytes.
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    std::string out(text.substr(0, cut));
    out += "[... ";
    out += std::to_string(text.size() - cut);
    out += " more bytes]";
    return out;
}

}  // namespace tavrel
