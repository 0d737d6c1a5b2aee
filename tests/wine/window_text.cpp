// Prints the texts shown in a top-level window of this Wine session, found by its title: the text
// of the window's every static control, one per line, in UTF-8. A test reads a message box with it
// (xdotool finds the box but cannot read what it says).
// Usage: window_text.exe TITLE
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::string utf8(const std::wstring& text) {
    const int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), bytes.data(), size,
                        nullptr, nullptr);
    return bytes;
}

BOOL CALLBACK print_static_text(HWND child, LPARAM) {
    wchar_t kind[32] = {};
    GetClassNameW(child, kind, 32);
    if (lstrcmpiW(kind, L"Static") != 0)
        return TRUE;
    const int length = GetWindowTextLengthW(child);
    std::wstring text(static_cast<std::size_t>(length) + 1, L'\0');
    text.resize(static_cast<std::size_t>(GetWindowTextW(child, text.data(), length + 1)));
    if (!text.empty()) {
        const std::string bytes = utf8(text) + "\n";
        std::fwrite(bytes.data(), 1, bytes.size(), stdout);
    }
    return TRUE;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 2)
        return 2;
    const HWND window = FindWindowW(nullptr, argv[1]);
    if (window == nullptr)
        return 1;
    EnumChildWindows(window, print_static_text, 0);
    return 0;
}
