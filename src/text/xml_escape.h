#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// "&", "<", ">" and the double quote as entities; everything else unchanged. Safe for XML and
// HTML text and for attribute values in double quotes.
std::string xml_escape(std::string_view text);

// The text of an XML element as written: the five predefined entities and character references
// ("&#233;", "&#xE9;") replaced by their characters; anything else left as it is.
std::string xml_unescape(std::string_view text);

}  // namespace tavrel
