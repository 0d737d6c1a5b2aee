// The windowless starter: the whole of the small program that every auto-start at logon runs (the
// logon task, the Run value, the Startup-folder launcher). It starts the agent beside it with the
// rest of its own command line and ends at once.
//
// Why a program of its own: the agent is a console program, so that a run from cmd or PowerShell
// keeps its output, exit status and Ctrl+C. Windows gives a console program started without a
// console (as the Task Scheduler and Explorer start the logon programs) a new console, and where
// Windows Terminal is the default terminal that is a Terminal window, which neither hiding nor
// FreeConsole reliably closes; a cashier who closes it ends printing. This program is built for
// the GUI subsystem, so nothing gives it a console, and it starts the agent with
// CREATE_NO_WINDOW: "The process is a console application that is being run without a console
// window" ("Process Creation Flags", learn.microsoft.com/windows/win32/procthread/
// process-creation-flags), so no window is shown and no terminal is asked to show one. Not
// DETACHED_PROCESS: the agent would then have no console at all and its standard handles would
// name nothing; with a windowless console of its own it runs as the agents that --supervise has
// always started.
//
// It does not stay to supervise: the command it is given is the agent's --supervise, which
// restarts a failing agent and lets a clean stop end it. So one supervising start serves every
// auto-start method, and Task Scheduler's restart (documented only for a task that fails to
// start) is never relied on.
//
// Only Win32 and the standard library: the agent carries this program's file inside its own
// (resource 10, RCDATA) and writes it beside its installed copy.
#include <windows.h>

#include <string>
#include <string_view>

#include "platform/handles_windows.h"

namespace {

// The starter of "C:\...\print-agent.exe" is "C:\...\print-agent-start.exe".
constexpr std::wstring_view STARTER_SUFFIX = L"-start.exe";

// The command line after the program's own name, which ends as CommandLineToArgvW ends argv[0]:
// at the closing quote of a quoted name, else at the first space or tab.
const wchar_t* after_program_name(const wchar_t* line) {
    if (*line == L'"') {
        ++line;
        while (*line != L'\0' && *line != L'"')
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

std::wstring own_file() {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0)
            return {};
        if (length < path.size()) {
            path.resize(length);
            return path;
        }
        path.resize(path.size() * 2);
    }
    return {};
}

// The agent's file beside this one; empty when this file's name does not end as a starter's.
std::wstring agent_file(const std::wstring& starter) {
    if (starter.size() <= STARTER_SUFFIX.size())
        return {};
    const std::wstring_view ending =
        std::wstring_view(starter).substr(starter.size() - STARTER_SUFFIX.size());
    if (CompareStringOrdinal(ending.data(), static_cast<int>(ending.size()), STARTER_SUFFIX.data(),
                             static_cast<int>(STARTER_SUFFIX.size()), TRUE) != CSTR_EQUAL)
        return {};
    return starter.substr(0, starter.size() - STARTER_SUFFIX.size()) + L".exe";
}

}  // namespace

// Exit status: 0 once the agent has been started, else the system's error code (which the Task
// Scheduler shows as the task's last result), or ERROR_BAD_PATHNAME for a renamed starter.
int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    const std::wstring agent = agent_file(own_file());
    if (agent.empty())
        return ERROR_BAD_PATHNAME;
    std::wstring line = L"\"" + agent + L"\"";
    if (const wchar_t* rest = after_program_name(GetCommandLineW()); *rest != L'\0')
        line += std::wstring(L" ") + rest;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // The agent's file named in full: no folder is searched for it. No handle is inherited.
    if (!CreateProcessW(agent.c_str(), line.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW,
                        nullptr, nullptr, &startup, &info))
        return static_cast<int>(GetLastError());
    const tavrel::platform::KernelHandle process(info.hProcess);
    const tavrel::platform::KernelHandle thread(info.hThread);
    return 0;
}
