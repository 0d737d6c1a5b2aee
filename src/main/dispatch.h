#pragma once

#include <string>
#include <vector>

namespace tavrel {

// Runs the one mode chosen by the arguments (after the program name, UTF-8) and gives the
// process exit status.
int run_program(const std::vector<std::string>& arguments);

}  // namespace tavrel
