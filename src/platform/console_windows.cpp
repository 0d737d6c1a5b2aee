#include "platform/console.h"

#include <fcntl.h>
#include <io.h>
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/handles_windows.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {
namespace {

// Keeps lines written by different threads from interleaving.
std::mutex output_mutex;

void write_bytes(HANDLE handle, std::string_view text) {
    while (!text.empty()) {
        const auto chunk = static_cast<DWORD>(std::min<std::size_t>(text.size(), 1U << 30));
        DWORD written = 0;
        if (!WriteFile(handle, text.data(), chunk, &written, nullptr) || written == 0) {
            return;  // a closed pipe or a full disk: output is best effort
        }
        text.remove_prefix(written);
    }
}

// A console shows UTF-16 reliably, whatever its code page and however old the Windows version;
// files and pipes get the UTF-8 bytes unchanged.
void write_to(DWORD which, FILE* crt_stream, std::string_view text) {
    const std::lock_guard lock(output_mutex);
    std::fflush(crt_stream);  // anything written through the C runtime goes first
    const HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) {
        return;
    }
    DWORD mode = 0;
    if (!GetConsoleMode(handle, &mode)) {
        write_bytes(handle, text);
        return;
    }
    const std::wstring wide = utf8_to_wide(text);
    std::wstring_view rest = wide;
    while (!rest.empty()) {
        auto chunk = static_cast<DWORD>(std::min<std::size_t>(rest.size(), 8192));
        if (chunk < rest.size() && rest[chunk - 1] >= 0xD800 && rest[chunk - 1] <= 0xDBFF) {
            --chunk;  // keep a surrogate pair in one call
        }
        DWORD written = 0;
        if (!WriteConsoleW(handle, rest.data(), chunk, &written, nullptr) || written == 0) {
            return;
        }
        rest.remove_prefix(written);
    }
}

// The console's input buffer, whatever standard input was redirected to.
FileHandle open_console_input() {
    return FileHandle(CreateFileW(L"CONIN$", GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0,
                                  nullptr));
}

}  // namespace

void keep_console_output_flowing() {
    // GetConsoleProcessList (learn.microsoft.com/en-us/windows/console/getconsoleprocesslist)
    // counts the processes attached to this console: 1 when the console was made for this
    // process (a double-click, a shortcut), more when it was started from a prompt, 0 without a
    // console at all.
    DWORD processes[2];
    if (GetConsoleProcessList(processes, 2) != 1)
        return;
    const FileHandle input = open_console_input();
    DWORD mode = 0;
    if (!input.valid() || !GetConsoleMode(input.get(), &mode))
        return;
    // SetConsoleMode (learn.microsoft.com/en-us/windows/console/setconsolemode): QuickEdit is
    // turned off by ENABLE_EXTENDED_FLAGS without ENABLE_QUICK_EDIT_MODE.
    SetConsoleMode(input.get(), (mode | ENABLE_EXTENDED_FLAGS) & ~DWORD{ENABLE_QUICK_EDIT_MODE});
}

void prepare_console() {
    // Binary mode: the C runtime would otherwise turn "\n" into "\r\n" in redirected output.
    _setmode(_fileno(stdout), _O_BINARY);
    _setmode(_fileno(stderr), _O_BINARY);
}

void write_stdout(std::string_view text) {
    write_to(STD_OUTPUT_HANDLE, stdout, text);
}

// A console window of the process's own or of the prompt it was started from; none once the
// agent left its console (--hidden, auto-start) or when it was started without one.
bool attached_to_terminal() {
    return GetConsoleWindow() != nullptr;
}

void hide_console_window() {
    if (const HWND window = GetConsoleWindow(); window != nullptr) {
        ShowWindow(window, SW_HIDE);
    }
}

}  // namespace tavrel::platform
