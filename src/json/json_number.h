#pragma once

#include <optional>
#include <string_view>

namespace tavrel {

// The double of a number run of the JSON reader: [-] (digits [. [digits]] | . digits)
// [(e|E) [+|-] digits], correctly rounded; beyond the double range it is infinity of the same
// sign, below the smallest subnormal zero of the same sign. nullopt when the run is not of
// that form.
std::optional<double> json_number_value(std::string_view run);

}  // namespace tavrel
