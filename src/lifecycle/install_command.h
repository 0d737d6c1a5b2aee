#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"

namespace tavrel {

// --install: auto-start (autostart/autostart.h) of `executable` or else the running executable,
// with the install's settings and the user's choice of method; the installed copy of a one-click
// install is listed in Settings > Apps too. Reports through the job log; gives the exit status:
// 0 when an auto-start method is in place.
int install_command(const AgentOptions& options,
                    const std::optional<std::string>& executable = std::nullopt);

// The arguments (without the program) with which auto-start runs the agent, so that it runs
// with the port, token, origins and log settings of the install.
std::vector<std::string> autostart_arguments(const AgentOptions& options);

// Component by component, separators "\" and "/" alike; only a drive letter's case is ignored.
bool same_path(std::string_view a, std::string_view b);

}  // namespace tavrel
