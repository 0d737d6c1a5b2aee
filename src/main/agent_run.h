#pragma once

#include <string>
#include <vector>

#include "options/options.h"
#include "printing/printer_names.h"

namespace tavrel {

// The start-up banner, one job-log line per entry.
std::vector<std::string> banner_lines(const AgentOptions& options, const PrinterNameList& printers);

// Records the auto-start state, writes the banner and serves until the process is ended.
// Returns the exit status 1 only when the listener cannot be set up.
int run_agent(const AgentOptions& options);

}  // namespace tavrel
