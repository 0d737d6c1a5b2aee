// Checks decode_base64 against a plain byte-at-a-time decoder written from the rules, so the
// grouped fast path cannot drift from them.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "base64/base64.h"

namespace {

struct Reference {
    tavrel::Bytes bytes;
    std::size_t error_position = std::string_view::npos;
};

int value_of(unsigned char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+' || c == '-')
        return 62;
    if (c == '/' || c == '_')
        return 63;
    return -1;
}

Reference reference_decode(std::string_view text) {
    Reference r;
    unsigned accumulator = 0;
    int pending = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\t' || c == '\n' || c == '\r' || c == ' ')
            continue;
        if (c == '=')
            break;
        const int v = value_of(c);
        if (v < 0) {
            r.error_position = i;
            return r;
        }
        accumulator = ((accumulator << 6) | static_cast<unsigned>(v)) & 0xFFFFFF;
        if (pending < 2) {
            pending += 6;
        } else {
            pending -= 2;
            r.bytes.push_back(static_cast<std::uint8_t>(accumulator >> pending));
        }
    }
    return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto decoded = tavrel::decode_base64(text);
    const Reference expected = reference_decode(text);
    if (decoded) {
        if (expected.error_position != std::string_view::npos)
            std::abort();  // accepted an invalid byte
        if (decoded->size() > size / 4 * 3 + 3 || *decoded != expected.bytes)
            std::abort();
    } else {
        if (expected.error_position == std::string_view::npos)
            std::abort();  // rejected valid text
        const std::string suffix = "' at position " + std::to_string(expected.error_position) + ".";
        const std::string& message = decoded.error();
        if (message.rfind("Invalid base64 character '", 0) != 0 || !message.ends_with(suffix))
            std::abort();
    }
    return 0;
}
