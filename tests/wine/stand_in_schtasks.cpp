// A stand-in for the Windows task-scheduler tool under Wine, whose own tool does not implement
// /Query. It answers like the Windows tool and keeps its state next to itself: every call (the
// arguments joined by "|", one line each), a marker while the task is registered, and a copy of
// the last definition file. With TAVREL_STAND_IN_REFUSE set it refuses like a tool run without
// administrator rights.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

std::wstring own_folder() {
    wchar_t path[MAX_PATH];
    const DWORD length = GetModuleFileNameW(nullptr, path, MAX_PATH);
    std::wstring folder(path, length);
    return folder.substr(0, folder.find_last_of(L'\\') + 1);
}

void append_line(const std::wstring& file, const std::wstring& line) {
    if (FILE* out = _wfopen(file.c_str(), L"ab")) {
        const int size =
            WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, nullptr, 0, nullptr, nullptr);
        std::string bytes(static_cast<std::size_t>(size), '\0');
        WideCharToMultiByte(CP_UTF8, 0, line.c_str(), -1, bytes.data(), size, nullptr, nullptr);
        bytes.back() = '\n';
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    const std::wstring folder = own_folder();
    const std::wstring marker = folder + L"tavrel-stand-in-registered";
    std::wstring call;
    for (int i = 1; i < argc; ++i) {
        call += (i > 1 ? L"|" : L"") + std::wstring(argv[i]);
    }
    append_line(folder + L"tavrel-stand-in-calls.txt", call);
    const std::wstring command = argc > 1 ? argv[1] : L"";
    const bool refuse = GetEnvironmentVariableW(L"TAVREL_STAND_IN_REFUSE", nullptr, 0) > 0;

    if (command == L"/Query") {
        if (GetFileAttributesW(marker.c_str()) != INVALID_FILE_ATTRIBUTES) {
            std::printf(
                "\r\nFolder: \\\r\nTaskName       Next Run Time   Status\r\n"
                "Tavrel Print Agent   N/A    Ready\r\n");
            return 0;
        }
        std::fprintf(stderr, "ERROR: The system cannot find the file specified.\r\n");
        return 1;
    }
    if (refuse) {
        std::fprintf(stderr, "ERROR: Access is denied.\r\n");
        return 1;
    }
    if (command == L"/Create" && argc > 5) {
        CopyFileW(argv[5], (folder + L"tavrel-stand-in-definition.xml").c_str(), FALSE);
        CloseHandle(CreateFileW(marker.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                                FILE_ATTRIBUTE_NORMAL, nullptr));
        std::printf(
            "SUCCESS: The scheduled task \"Tavrel Print Agent\" has successfully been "
            "created.\r\n");
        return 0;
    }
    if (command == L"/Delete") {
        DeleteFileW(marker.c_str());
        std::printf(
            "SUCCESS: The scheduled task \"Tavrel Print Agent\" was successfully "
            "deleted.\r\n");
        return 0;
    }
    return 1;
}
