#include "autostart/launcher.h"

#include "autostart/locations.h"
#include "platform/files.h"

namespace tavrel {

bool launcher_exists() {
    const auto path = launcher_file();
    return path && platform::file_exists(*path);
}

}  // namespace tavrel
