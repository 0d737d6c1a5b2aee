#pragma once

namespace tavrel {

// Whether the Startup-folder launcher script is in place now.
bool launcher_exists();

}  // namespace tavrel
