#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

// The logon task of the current user, managed through the task-scheduler tool.
namespace tavrel {

// The name the agent goes by in the system: the Run value's name, and the name of the logon
// task of earlier versions, which was one task for the whole machine.
inline constexpr const char* TASK_NAME = "Tavrel Print Agent";

// Task names are machine-wide, so each user's task carries the user's SID, as other per-user
// logon tasks do: "Tavrel Print Agent-S-1-5-21-...". Two users of a terminal server then never
// replace or remove each other's auto-start, and a renamed account keeps its task.
std::string user_task_name(const std::string& sid);

// The current user's task name; the machine-wide name when the SID cannot be told (a message
// needs a name either way).
std::string current_task_name();

// A task of the current user that the tool reports.
struct UserTask {
    std::string name;
    std::string command;          // the program it starts
    bool runs_this_copy = false;  // that program is this program's file, or its starter
};

// The current user's tasks: the one under the per-user name, and one under the old machine-wide
// name whose principal is this user (another user's task of that name is not ours). A task is
// found only from its definition (`/Query /TN NAME /XML`), never from the exit code alone: a tool
// that does not implement /Query (Wine's) exits with 0 for any name.
std::vector<UserTask> user_tasks();

// This user's task under the old machine-wide name, which an install replaces.
std::optional<UserTask> old_name_task();

// Registers (or replaces) the current user's task that starts the agent `executable` with
// `arguments` at logon (through autostart_command()) under the per-user name, and gives that
// name. Succeeds exactly when the task can be found afterwards running that command's program;
// the error is one line for the user.
std::expected<std::string, std::string> register_task(const std::string& executable,
                                                      const std::vector<std::string>& arguments);

// The machine-wide task of an install for all users (one for the whole machine, registered by an
// administrator): it starts the agent at every user's logon.
inline constexpr const char* ALL_USERS_TASK_NAME = "Tavrel Print Agent (all users)";

// Registers (or replaces) that task for the agent `executable` with `arguments`, running the
// command every auto-start runs (autostart_command.h), handing the tool its definition through
// `definition_file` (deleted again). Succeeds exactly when the task can be found afterwards
// running that command's program.
std::expected<void, std::string> register_all_users_task(const std::string& executable,
                                                         const std::vector<std::string>& arguments,
                                                         const std::string& definition_file);

// The program the all-users task starts; none when the tool shows no such task.
std::optional<std::string> all_users_task_command();

// Succeeds exactly when the task `name` cannot be found afterwards.
std::expected<void, std::string> remove_task(const std::string& name);

}  // namespace tavrel
