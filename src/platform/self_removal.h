#pragma once

#include <expected>
#include <optional>
#include <string>

namespace tavrel::platform {

// Whether the process has a console of its own that nothing else uses: started from Explorer or
// Settings rather than from a command prompt (where the prompt shares the console).
[[nodiscard]] bool console_is_own();

// Deletes `folder` with everything in it.
[[nodiscard]] std::expected<void, std::string> delete_folder_tree(const std::string& folder);

// The running executable `path` leaves its folder. Windows cannot delete the file of a running
// program but lets it be renamed: it is moved into `temporary_folder`, so its folder can go at
// once, and the new path is given for `delete_after_exit`. Linux unlinks it at once and gives
// none.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> park_running_executable(
    const std::string& path, const std::string& temporary_folder);

// Has the parked file deleted a few seconds after this process has ended; call it last.
[[nodiscard]] std::expected<void, std::string> delete_after_exit(const std::string& parked);

}  // namespace tavrel::platform
