#pragma once

#include "options/options.h"

namespace tavrel {

// The launcher and the logon task, with their messages; 1 when the task cannot be removed.
int remove_autostart_methods();

// --uninstall: removes the launcher and the logon task, keeps or (--purge) deletes the job log.
// Reports through the job log; gives 1 only when a registered task could not be removed.
int uninstall_autostart(const AgentOptions& options);

}  // namespace tavrel
