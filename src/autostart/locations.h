#pragma once

#include <optional>
#include <string>

namespace tavrel {

// The launcher script in the user's Startup folder; none when APPDATA is not set.
std::optional<std::string> launcher_file();

}  // namespace tavrel
