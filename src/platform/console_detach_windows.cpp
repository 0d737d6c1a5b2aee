#include <windows.h>

#include "platform/console.h"

namespace tavrel::platform {

// Hiding the window (ShowWindow on GetConsoleWindow) is not enough: where Windows Terminal is
// the default terminal (Windows 11), the window that GetConsoleWindow names is not the one on
// the screen, so the terminal's window stays, and closing it ends the agent. And from the user's
// own Command Prompt the console is shared, so hiding it would hide the user's window.
// FreeConsole instead detaches this process; "a console is closed when the last process attached
// to it terminates or calls FreeConsole" (FreeConsole function; Closing a Console,
// learn.microsoft.com), so only a console that this process alone uses goes away. Which
// processes are attached says GetConsoleProcessList (GetConsoleProcessList function,
// learn.microsoft.com).
void detach_from_own_console() {
    DWORD processes[2] = {};
    if (GetConsoleProcessList(processes, 2) != 1) {
        return;  // no console, or one shared with the user's shell
    }
    // conhost's window disappears at once instead of after the console has wound down.
    if (const HWND window = GetConsoleWindow(); window != nullptr) {
        ShowWindow(window, SW_HIDE);
    }
    FreeConsole();
    // The console's handles are closed now; their numbers could come back for a file or a
    // socket, which output meant for the console must never reach.
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
}

}  // namespace tavrel::platform
