#pragma once

#include <string>
#include <string_view>

namespace tavrel {

// Makes outside text safe between the quotation marks of a JSON string (quotes not included).
std::string json_escape(std::string_view text);

}  // namespace tavrel
