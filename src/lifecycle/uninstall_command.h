#pragma once

#include "options/options.h"

namespace tavrel {

// --uninstall: removes the auto-start methods, keeps or (--purge) deletes the job log. Reports
// through the job log; gives 1 only when the task or the service could not be removed.
int uninstall_command(const AgentOptions& options);

}  // namespace tavrel
