#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "options/options.h"

namespace tavrel {

// --status: auto-start methods, the agent's own /health answer and the log's tail, printed to
// standard output, then a verdict. Gives 0 when ready to print and starting at logon, 2 when an
// agent answers but nothing starts it at logon, else 1.
int status_command(const AgentOptions& options);

// The last `count` lines of a log text that are not blank, as stored; none for invalid UTF-8.
std::vector<std::string> log_tail(std::string_view text, std::size_t count);

}  // namespace tavrel
