#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace tavrel {

// An optional "+" then one or more ASCII digits and nothing else; none on overflow.
std::optional<std::uint64_t> parse_decimal_u64(std::string_view text);
std::optional<std::uint16_t> parse_decimal_u16(std::string_view text);

}  // namespace tavrel
