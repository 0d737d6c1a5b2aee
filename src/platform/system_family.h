#pragma once

#include <string_view>

namespace tavrel::platform {

// The kind of system the agent runs on, for what differs beyond the platform calls: which
// auto-start methods exist, and how instructions name things.
enum class SystemFamily : unsigned char {
    windows,      // the logon task, the Startup-folder launcher, the Run key
    freedesktop,  // a systemd user service, the XDG autostart entry
};

SystemFamily system_family();

// How instructions to the user name this program.
inline std::string_view program_file_name() {
    return system_family() == SystemFamily::windows ? "tavrel-print-agent.exe"
                                                    : "tavrel-print-agent";
}

}  // namespace tavrel::platform
