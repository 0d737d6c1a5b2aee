#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel {

using Bytes = std::vector<std::uint8_t>;

// Decodes standard or URL-safe Base64 (mixed freely). TAB, LF, CR and SPACE are skipped, the
// first '=' ends the data, and leftover bits of an incomplete group are dropped.
std::expected<Bytes, std::string> decode_base64(std::string_view text);

}  // namespace tavrel
