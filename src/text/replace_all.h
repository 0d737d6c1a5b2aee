#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Replaces every occurrence of `from` in `text` with `to`, left to right; the text put in is never
// searched again, so a `to` that contains `from` cannot loop.
void replace_all(std::string& text, std::string_view from, std::string_view to);

}  // namespace tavrel
