#pragma once

#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace tavrel::platform {

// Whether the process has a console of its own that nothing else uses, or none at all: started
// from Explorer or Settings rather than from a command prompt (where the prompt shares the
// console).
[[nodiscard]] bool console_is_own();

// Deletes `folder` with everything in it.
[[nodiscard]] std::expected<void, std::string> delete_folder_tree(const std::string& folder);

// The running executable `path` leaves its folder. Windows cannot delete the file of a running
// program but lets it be renamed on the same volume: it is moved into the first of
// `parking_folders` that takes it, so its folder can go at once, and the new path is given. It
// stays there until `delete_parked_executables` runs after this process has ended. Linux unlinks
// it at once and gives none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> park_running_executable(
    const std::string& path, const std::vector<std::string>& parking_folders);

// Deletes the executables that earlier removals parked in `folder`; one whose program still runs
// stays for a later call.
void delete_parked_executables(const std::string& folder);

// Deletes the program file `path` of an install for all users. Where a program runs from it (an
// agent in some user's session) Windows keeps it: it is then renamed within its folder, as
// `park_running_executable` names parked files, so the path is free for a new install, and left
// for the system to delete at the next restart, which only an administrator may ask for. Gives
// whether it waits for the restart (never on Linux, which unlinks a running program's file).
[[nodiscard]] std::expected<bool, std::string> delete_program_now_or_at_restart(
    const std::string& path);

// Deletes the empty `folder`; one that still holds a file waiting for the restart is deleted
// then, after that file (Windows keeps the order of such requests). Gives whether it waits.
[[nodiscard]] std::expected<bool, std::string> delete_folder_now_or_at_restart(
    const std::string& folder);

}  // namespace tavrel::platform
