#pragma once

#include <expected>
#include <string>
#include <vector>

#include "platform/process.h"

namespace tavrel {

// Runs `systemctl --user` with `arguments` and waits for it. A non-zero exit code is a completed
// run; only a tool that cannot be run is an error: "could not run systemctl: {error}".
std::expected<platform::CapturedRun, std::string> run_systemctl(
    const std::vector<std::string>& arguments);

// What a run that ended with a non-zero exit code has to say, for a message to the user; the
// error itself for a run that could not happen.
std::string systemctl_failure_text(const std::expected<platform::CapturedRun, std::string>& run);

// Whether the run happened and ended with exit code 0.
bool systemctl_succeeded(const std::expected<platform::CapturedRun, std::string>& run);

}  // namespace tavrel
