#pragma once

#include <cstdint>
#include <string>

#include "options/options.h"

namespace tavrel {

// A start without arguments (a double click on the downloaded file): copy into the install
// folder, install auto-start for the copy, start the agent unless one answers, and confirm in
// a message box. Gives the status of the install.
int one_click_install(const AgentOptions& options);

// The box after a one-click install or upgrade that worked: the port this session's agent answers
// on and the installed program to ask for its state.
std::string one_click_success_text(std::uint16_t port, const std::string& executable);
// The box when auto-start could not be set up: the program the user runs for the reason.
std::string one_click_failure_text(const std::string& executable);
// --setup --quiet, the same for deployment tools: the same copy, auto-start, Settings > Apps
// entry, start and upgrade, with no message box; one line per step on standard output. Gives 0
// only when this session's agent answers /health at the end, else 1 (the last line says why).
int quiet_setup(const AgentOptions& options);

}  // namespace tavrel
