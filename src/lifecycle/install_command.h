#pragma once

#include <expected>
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

// The arguments (without the program) with which this user's auto-start runs the agent; its port,
// token, origins and log are in the user's settings file, which the install writes.
std::vector<std::string> autostart_arguments(const AgentOptions& options);

// Starts the installed agent `executable` with `arguments` now, the way auto-start starts it at
// logon and apart from this program (AutostartMethods::start_now), and logs how. The installer's
// output, console and job object are then not the agent's: a deployment tool reading the
// installer's output sees it end, and ending the installer's job leaves the agent running.
[[nodiscard]] std::expected<void, std::string> start_agent_as_at_logon(
    const std::string& executable, const std::vector<std::string>& arguments);

// The install's settings as command-line options, for an auto-start that reads no user's settings
// file (the install for every user of the machine).
std::vector<std::string> settings_arguments(const AgentOptions& options);

// Component by component, separators "\" and "/" alike; only a drive letter's case is ignored.
bool same_path(std::string_view a, std::string_view b);

}  // namespace tavrel
