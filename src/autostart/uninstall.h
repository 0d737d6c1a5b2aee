#pragma once

#include "options/options.h"

namespace tavrel {

// --uninstall: removes the launcher and the logon task, keeps or (--purge) deletes the job log.
// Reports through the job log; gives 1 only when a registered task could not be removed.
int uninstall_autostart(const AgentOptions& options);

}  // namespace tavrel
