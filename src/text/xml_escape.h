#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// "&", "<", ">" and the double quote as entities; everything else unchanged. Safe for XML and
// HTML text and for attribute values in double quotes.
std::string xml_escape(std::string_view text);

}  // namespace tavrel
