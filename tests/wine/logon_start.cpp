// Starts a command line as Windows starts a logon task's program or a Run value: from a process
// without a console, with no creation flags, so a console program gets a console (and window) of
// its own unless the program it names avoids that. Built for the GUI subsystem, so that it has
// no console itself. Exit status 0 once the program is started, else the system's error code.
// Usage: logon_start.exe PROGRAM [ARGUMENT...]   (the rest of the command line, as written)
#include <windows.h>

namespace {

const wchar_t* after_own_name(const wchar_t* line) {
    if (*line == L'"') {
        for (++line; *line != L'\0' && *line != L'"';)
            ++line;
        if (*line == L'"')
            ++line;
    } else {
        while (*line != L'\0' && *line != L' ' && *line != L'\t')
            ++line;
    }
    while (*line == L' ' || *line == L'\t')
        ++line;
    return line;
}

}  // namespace

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const wchar_t* rest = after_own_name(GetCommandLineW());
    const int length = lstrlenW(rest);
    if (length == 0)
        return ERROR_BAD_ARGUMENTS;
    wchar_t* line =
        static_cast<wchar_t*>(HeapAlloc(GetProcessHeap(), 0, (length + 1) * sizeof(wchar_t)));
    if (line == nullptr)
        return ERROR_NOT_ENOUGH_MEMORY;
    lstrcpyW(line, rest);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    const BOOL started = CreateProcessW(nullptr, line, nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                                        &startup, &info);
    const DWORD error = started ? ERROR_SUCCESS : GetLastError();
    HeapFree(GetProcessHeap(), 0, line);
    if (!started)
        return static_cast<int>(error);
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return 0;
}
