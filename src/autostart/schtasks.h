#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tavrel {

// Everything one completed run of the task-scheduler tool printed, and its exit code.
using SchtasksOutput = platform::CapturedRun;

// Runs the system's task-scheduler tool invisibly and waits for it. A non-zero exit code is a
// completed run; only a tool that cannot be run (or read, or waited for) is an error:
// "could not run schtasks: {error}".
std::expected<SchtasksOutput, std::string> run_schtasks(const std::vector<std::string>& arguments);

// The first three non-empty lines of the output (standard output first), trimmed and joined
// with spaces, for a message to the user.
std::string schtasks_failure_text(const SchtasksOutput& output);

}  // namespace tavrel
