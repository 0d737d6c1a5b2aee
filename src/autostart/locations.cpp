#include "autostart/locations.h"

#include "platform/environment.h"
#include "platform/files.h"

namespace tavrel {

std::optional<std::string> launcher_file() {
    auto path = platform::environment_variable("APPDATA");
    if (!path)
        return std::nullopt;
    for (const char* part :
         {"Microsoft", "Windows", "Start Menu", "Programs", "Startup", "tavrel-print-agent.vbs"}) {
        *path = platform::join_path(*path, part);
    }
    return path;
}

}  // namespace tavrel
