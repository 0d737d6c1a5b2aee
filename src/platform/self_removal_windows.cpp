#include <windows.h>

#include <filesystem>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/os_error.h"
#include "platform/self_removal.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {

bool console_is_own() {
    // A console opened for this process alone lists one process; a command prompt's lists two
    // or more ("GetConsoleProcessList function",
    // https://learn.microsoft.com/windows/console/getconsoleprocesslist). Where the manifest's
    // console allocation policy applies (Windows 11 24H2 and later), a start from Explorer or
    // Settings gets no console at all, and the call fails; such a start has no standard output
    // either, while a script that runs the program without a console hands it one to read.
    DWORD processes[2] = {};
    const DWORD attached = GetConsoleProcessList(processes, 2);
    return attached == 1 || (attached == 0 && GetConsoleWindow() == nullptr &&
                             GetStdHandle(STD_OUTPUT_HANDLE) == nullptr);
}

std::expected<void, std::string> delete_folder_tree(const std::string& folder) {
    std::error_code error;
    const std::filesystem::path path(utf8_to_wide(folder));
    std::filesystem::remove_all(path, error);
    if (error)
        return std::unexpected(error.message() + " (os error " + std::to_string(error.value()) +
                               ")");
    return {};
}

namespace {

constexpr std::wstring_view PARKED_PREFIX = L"tavrel-print-agent-removed-";
constexpr std::wstring_view PARKED_SUFFIX = L".exe";

}  // namespace

std::expected<std::optional<std::string>, std::string> park_running_executable(
    const std::string& path, const std::vector<std::string>& parking_folders) {
    // A rename only, never a copy: MOVEFILE_COPY_ALLOWED would copy across volumes and then fail
    // to delete the running source, leaving the file where it was ("MoveFileExW function",
    // https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-movefileexw). Deleting it
    // at the next restart (MOVEFILE_DELAY_UNTIL_REBOOT) needs administrator rights, so it is
    // parked, and a later start of the agent deletes it.
    std::string failures;
    for (const auto& folder : parking_folders) {
        const std::wstring parked = utf8_to_wide(folder) + L"\\" + std::wstring(PARKED_PREFIX) +
                                    std::to_wstring(GetCurrentProcessId()) +
                                    std::wstring(PARKED_SUFFIX);
        if (MoveFileExW(utf8_to_wide(path).c_str(), parked.c_str(), MOVEFILE_REPLACE_EXISTING))
            return wide_to_utf8(parked);
        failures +=
            (failures.empty() ? "" : "; ") + folder + ": " + last_os_error("MoveFileExW").text();
    }
    return std::unexpected(failures.empty() ? std::string("no folder to move it to") : failures);
}

void delete_parked_executables(const std::string& folder) {
    std::error_code error;
    std::filesystem::directory_iterator entries(std::filesystem::path(utf8_to_wide(folder)), error);
    for (; !error && entries != std::filesystem::directory_iterator(); entries.increment(error)) {
        const std::wstring name = entries->path().filename().wstring();
        if (name.starts_with(PARKED_PREFIX) && name.ends_with(PARKED_SUFFIX)) {
            std::error_code ignored;  // still running: a later start deletes it
            std::filesystem::remove(entries->path(), ignored);
        }
    }
}

std::expected<bool, std::string> delete_program_now_or_at_restart(const std::string& path) {
    const std::wstring file = utf8_to_wide(path);
    if (DeleteFileW(file.c_str()))
        return false;
    const auto refused = last_os_error("DeleteFileW");
    if (refused.code == ERROR_FILE_NOT_FOUND)
        return false;
    std::wstring waiting = file;
    const auto separator = file.find_last_of(L"\\/");
    // The file's own name at the end keeps two files set aside by one process apart (the agent
    // and its starter); it ends in ".exe" as parked files do.
    const std::size_t name_start = separator == std::wstring::npos ? 0 : separator + 1;
    const std::wstring aside = file.substr(0, name_start) + std::wstring(PARKED_PREFIX) +
                               std::to_wstring(GetCurrentProcessId()) + L"-" +
                               file.substr(name_start);
    if (MoveFileExW(file.c_str(), aside.c_str(), MOVEFILE_REPLACE_EXISTING))
        waiting = aside;
    // "MoveFileExW function": with MOVEFILE_DELAY_UNTIL_REBOOT and no new name the file is
    // deleted when the system restarts; the caller must be an administrator.
    if (!MoveFileExW(waiting.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        return std::unexpected(refused.text() + "; " +
                               last_os_error("MoveFileExW(MOVEFILE_DELAY_UNTIL_REBOOT)").text());
    return true;
}

std::expected<bool, std::string> delete_folder_now_or_at_restart(const std::string& folder) {
    const std::wstring path = utf8_to_wide(folder);
    if (RemoveDirectoryW(path.c_str()))
        return false;
    const auto refused = last_os_error("RemoveDirectoryW");
    if (refused.code == ERROR_FILE_NOT_FOUND || refused.code == ERROR_PATH_NOT_FOUND)
        return false;
    if (refused.code != ERROR_DIR_NOT_EMPTY)
        return std::unexpected(refused.text());
    // A folder waits for the restart only while it is empty then ("MoveFileExW function").
    if (!MoveFileExW(path.c_str(), nullptr, MOVEFILE_DELAY_UNTIL_REBOOT))
        return std::unexpected(refused.text() + "; " +
                               last_os_error("MoveFileExW(MOVEFILE_DELAY_UNTIL_REBOOT)").text());
    return true;
}

}  // namespace tavrel::platform
