#pragma once

#include <string>
#include <vector>

#include "options/options.h"

// Auto-start on Linux: the systemd user service where a user manager runs, else the XDG autostart
// entry. --startup-folder asks for the entry at once; --no-fallback forbids it.
namespace tavrel {

// The install once the texts are known to be safe; reports through the job log and gives the
// exit status: 0 when a method is in place.
int install_linux_autostart(const AgentOptions& options, const std::string& executable,
                            const std::vector<std::string>& arguments);

// Removes the service and the entry, with their messages; 1 when the service cannot be removed.
int remove_linux_autostart();

// The lines of the status report that say which method is in place, each ended by "\n".
std::string linux_autostart_report();

// The enabled service or the entry is in place now (file checks only).
bool linux_autostart_in_place();

}  // namespace tavrel
