#pragma once

#include <string>

#include "options/options.h"

namespace tavrel {

// Where an upgrade moves the running installed copy while the new one takes its place.
std::string set_aside_file(const std::string& installed);

// Deletes the copy an earlier upgrade set aside, once its agent has ended; silent when there is
// none or it is still in use.
void delete_set_aside_copy(const std::string& installed);

// What upgrade_running_agent gives when the new agent answers but the old one cut off prints
// that were going out when it stopped: the upgrade worked, but it was no clean success.
inline constexpr int UPGRADED_WITH_PRINTS_CUT = 2;

// A one-click run over an installed copy that is running and differs from the started file:
// moves the running copy aside, copies the started file into place, installs auto-start for it,
// stops the running agent (its requests under way finish first), starts the new copy and waits
// until it answers /health with this program's version. Any failure puts the old copy back and
// leaves (or starts again) the old agent, after logging why. Gives 0 only when the new agent
// answers and auto-start is in place, and UPGRADED_WITH_PRINTS_CUT when the old agent cut off
// prints on its way out.
int upgrade_running_agent(const AgentOptions& options, const std::string& source,
                          const std::string& target);

}  // namespace tavrel
