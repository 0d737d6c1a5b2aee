#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "options/options.h"

namespace tavrel {

// --install: the logon task, or (refused, or asked for) the Startup-folder launcher, for
// `executable` or else the running executable. Reports through the job log; gives the exit
// status: 0 when an auto-start method is in place.
int install_autostart(const AgentOptions& options,
                      const std::optional<std::string>& executable = std::nullopt);

// A start without arguments (a double click on the downloaded file): copy into the install
// folder, install auto-start for the copy, start the agent unless one answers, and confirm in
// a message box. Gives the status of the install.
int one_click_install(const AgentOptions& options);

// Component by component, separators "\" and "/" alike; only a drive letter's case is ignored.
bool same_path(std::string_view a, std::string_view b);

}  // namespace tavrel
