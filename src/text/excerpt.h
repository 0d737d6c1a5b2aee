#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tavrel {

// How much of a text that came from a page (a route, an origin, a host, a name) is repeated in an
// answer or a log line: enough to recognise it, never enough to bloat either.
inline constexpr std::size_t EXCERPT_BYTES = 200;

// `text` itself when it has at most `max_bytes` bytes; otherwise its first bytes up to a character
// boundary, followed by a marker that says how many bytes were left out.
std::string excerpt(std::string_view text, std::size_t max_bytes = EXCERPT_BYTES);

}  // namespace tavrel
