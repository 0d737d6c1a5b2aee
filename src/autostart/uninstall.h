#pragma once

#include "options/options.h"

namespace tavrel {

// Every auto-start method of this system, with their messages: on Windows the launcher, the Run
// entry and the logon task; on Linux the autostart entry and the systemd user service. Gives 1
// when the task or the service cannot be removed.
int remove_autostart_methods();

// --uninstall: removes the auto-start methods, keeps or (--purge) deletes the job log. Reports
// through the job log; gives 1 only when the task or the service could not be removed.
int uninstall_autostart(const AgentOptions& options);

}  // namespace tavrel
