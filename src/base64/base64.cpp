#include "base64/base64.h"

#include <array>
#include <cstring>

#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr std::uint8_t SKIP = 0x40;
constexpr std::uint8_t END = 0x41;
constexpr std::uint8_t INVALID = 0xFF;

constexpr std::array<std::uint8_t, 256> make_table() {
    std::array<std::uint8_t, 256> table{};
    table.fill(INVALID);
    for (int i = 0; i < 26; ++i) {
        table['A' + i] = static_cast<std::uint8_t>(i);
        table['a' + i] = static_cast<std::uint8_t>(26 + i);
    }
    for (int i = 0; i < 10; ++i)
        table['0' + i] = static_cast<std::uint8_t>(52 + i);
    table['+'] = table['-'] = 62;
    table['/'] = table['_'] = 63;
    table['\t'] = table['\n'] = table['\r'] = table[' '] = SKIP;
    table['='] = END;
    return table;
}

constexpr std::array<std::uint8_t, 256> TABLE = make_table();

}  // namespace

std::expected<Bytes, std::string> decode_base64(std::string_view text) {
    const auto* const in = reinterpret_cast<const unsigned char*>(text.data());
    const std::size_t size = text.size();
    Bytes bytes;
    bytes.resize(size / 4 * 3 + 3);
    std::uint8_t* const out_start = bytes.data();
    std::uint8_t* out = out_start;

    std::uint32_t accumulator = 0;
    unsigned pending = 0;  // bits in the accumulator not yet written: 0, 2, 4 or 6
    std::size_t pos = 0;
    while (pos < size) {
        // Whole groups of four value characters, while no bits are pending.
        if (pending == 0) {
            while (size - pos >= 4) {
                const std::uint32_t a = TABLE[in[pos]], b = TABLE[in[pos + 1]],
                                    c = TABLE[in[pos + 2]], d = TABLE[in[pos + 3]];
                if (((a | b | c | d) & 0xC0) != 0)
                    break;
                const std::uint32_t group = (a << 18) | (b << 12) | (c << 6) | d;
                out[0] = static_cast<std::uint8_t>(group >> 16);
                out[1] = static_cast<std::uint8_t>(group >> 8);
                out[2] = static_cast<std::uint8_t>(group);
                out += 3;
                pos += 4;
            }
            if (pos == size)
                break;
        }
        const std::uint8_t value = TABLE[in[pos]];
        if (value < 64) {
            accumulator = (accumulator << 6) | value;
            if (pending < 2) {
                pending += 6;
            } else {
                pending -= 2;
                *out++ = static_cast<std::uint8_t>(accumulator >> pending);
            }
        } else if (value == END) {
            break;
        } else if (value == INVALID) {
            std::string message = "Invalid base64 character '";
            append_utf8(message, in[pos]);
            return std::unexpected(message + "' at position " + std::to_string(pos) + ".");
        }
        ++pos;
    }
    bytes.resize(static_cast<std::size_t>(out - out_start));
    return bytes;
}

}  // namespace tavrel
