#pragma once

#include "options/options.h"

namespace tavrel {

// --remove (the command of the agent's entry in Settings > Apps): removes everything the
// one-click install made: stops the agent, removes the logon task and the launcher, the entry
// in Settings > Apps, the install folder with the log and the installed copy (also when that
// copy is the running program). Confirms in a message box when the program has a console of its
// own (started from Settings rather than a prompt) unless --quiet is given. 0 when everything
// is gone.
int remove_agent_command(const AgentOptions& options);

// Deletes the program files that an earlier --remove had to leave behind while they ran (parked
// in the user's temporary folder on Windows). Called when an agent starts and at an install.
void delete_removal_leftovers();

}  // namespace tavrel
