#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <system_error>

#include "platform/os_error.h"
#include "platform/self_removal.h"

namespace tavrel::platform {

bool console_is_own() {
    return false;
}

std::expected<void, std::string> delete_folder_tree(const std::string& folder) {
    std::error_code error;
    std::filesystem::remove_all(folder, error);
    if (error)
        return std::unexpected(os_error_text(error.value()));
    return {};
}

std::expected<std::optional<std::string>, std::string> park_running_executable(
    const std::string& path, const std::vector<std::string>&) {
    // A running program's file may be unlinked here; the process keeps its copy.
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error_text(errno));
    return std::nullopt;
}

void delete_parked_executables(const std::string&) {}  // nothing is ever parked here

std::expected<bool, std::string> delete_program_now_or_at_restart(const std::string& path) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error_text(errno));
    return false;
}

std::expected<bool, std::string> delete_folder_now_or_at_restart(const std::string& folder) {
    if (::rmdir(folder.c_str()) != 0 && errno != ENOENT)
        return std::unexpected(os_error_text(errno));
    return false;
}

}  // namespace tavrel::platform
