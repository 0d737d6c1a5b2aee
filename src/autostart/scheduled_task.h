#pragma once

#include <expected>
#include <string>
#include <vector>

// The logon task of the current user, managed through the task-scheduler tool.
namespace tavrel {

inline constexpr const char* TASK_NAME = "Tavrel Print Agent";

// Registers (or replaces) the task that runs `executable` with `arguments` at logon. Succeeds
// exactly when the task can be found afterwards; the error is one line for the user.
std::expected<void, std::string> register_task(const std::string& executable,
                                               const std::vector<std::string>& arguments);

// False also when the tool cannot be run.
bool task_registered();

// Succeeds exactly when the task cannot be found afterwards.
std::expected<void, std::string> remove_task();

}  // namespace tavrel
