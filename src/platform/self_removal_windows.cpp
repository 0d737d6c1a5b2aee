#include <windows.h>

#include <filesystem>
#include <system_error>
#include <utility>

#include "platform/handles_windows.h"
#include "platform/os_error.h"
#include "platform/process.h"
#include "platform/self_removal.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {

bool console_is_own() {
    // A console opened for this process alone lists one process; a command prompt's lists two
    // or more ("GetConsoleProcessList function",
    // https://learn.microsoft.com/windows/console/getconsoleprocesslist).
    DWORD processes[2] = {};
    return GetConsoleProcessList(processes, 2) == 1;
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

std::expected<std::optional<std::string>, std::string> park_running_executable(
    const std::string& path, const std::string& temporary_folder) {
    const std::wstring parked = utf8_to_wide(temporary_folder) + L"\\tavrel-print-agent-removed-" +
                                std::to_wstring(GetCurrentProcessId()) + L".exe";
    if (!MoveFileExW(utf8_to_wide(path).c_str(), parked.c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_COPY_ALLOWED))
        return std::unexpected(last_os_error("MoveFileExW").text());
    return wide_to_utf8(parked);
}

std::expected<void, std::string> delete_after_exit(const std::string& parked) {
    // MoveFileExW with MOVEFILE_DELAY_UNTIL_REBOOT needs administrator rights ("MoveFileExW
    // function", https://learn.microsoft.com/windows/win32/api/winbase/nf-winbase-movefileexw),
    // so a hidden cmd.exe deletes the file: about 2 s after this process has started it (ping
    // to the loopback address is the interpreter's way to wait without a console), once more
    // about 5 s later if the file was still in use. This process ends right after starting it.
    const auto cmd = system_tool("cmd");
    if (!cmd)
        return std::unexpected(cmd.error());
    const std::wstring file = L"\"" + utf8_to_wide(parked) + L"\"";
    std::wstring command = L"\"" + utf8_to_wide(*cmd) +
                           L"\" /d /q /c ping -n 3 127.0.0.1 >nul & del /f /q " + file +
                           L" 2>nul & if exist " + file +
                           L" (ping -n 6 127.0.0.1 >nul & del /f /q " + file + L" 2>nul)";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                        nullptr, &startup, &process))
        return std::unexpected(last_os_error("CreateProcessW").text());
    const KernelHandle thread(process.hThread);
    const KernelHandle child(process.hProcess);
    return {};
}

}  // namespace tavrel::platform
