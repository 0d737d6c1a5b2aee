#pragma once

#include <optional>
#include <string>
#include <vector>

#include "options/options.h"
#include "printing/printer_names.h"
#include "settings/settings_watch.h"

namespace tavrel {

// The start-up banner, one job-log line per entry; `printers_problem` is why the installed
// printers could not be listed.
std::vector<std::string> banner_lines(const AgentOptions& options, const PrinterNameList& printers,
                                      bool other_users_logged_on = false,
                                      const std::optional<std::string>& printers_problem = {});

// Records the auto-start state, writes the banner and serves until it is told to stop; then
// ends the process with status 0 once the requests under way are answered. Returns (the exit
// status 1) only when the listener cannot be set up.
// With `settings`, a changed token or origins list in the user's settings file counts from the
// next request on.
int run_agent(const AgentOptions& options, std::optional<SettingsSource> settings = std::nullopt);

}  // namespace tavrel
