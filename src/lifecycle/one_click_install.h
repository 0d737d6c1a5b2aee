#pragma once

#include "options/options.h"

namespace tavrel {

// A start without arguments (a double click on the downloaded file): copy into the install
// folder, install auto-start for the copy, start the agent unless one answers, and confirm in
// a message box. Gives the status of the install.
int one_click_install(const AgentOptions& options);

}  // namespace tavrel
