// Runs a program with this process's token filtered the way User Account Control filters an
// administrator's token when a program is started without "Run as administrator": the
// Administrators group stays in the token for deny only. Wine gives its programs an administrator's
// token; this lets a test see what a standard start of the agent does there.
//
// Usage: run_with_filtered_token.exe PROGRAM [ARGUMENTS...]; exits with the program's exit code,
// or 100 + the step that failed.
#include <windows.h>

#include <string>

namespace {

struct Handle {
    HANDLE value = nullptr;
    ~Handle() {
        if (value != nullptr)
            CloseHandle(value);
    }
};

struct Sid {
    PSID value = nullptr;
    ~Sid() {
        if (value != nullptr)
            FreeSid(value);
    }
};

// The command line quotes each argument; the test's arguments hold no quotes of their own.
std::wstring command_line(int argc, wchar_t** argv) {
    std::wstring line;
    for (int i = 1; i < argc; ++i) {
        line += (i > 1 ? L" \"" : L"\"") + std::wstring(argv[i]) + L"\"";
    }
    return line;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 2)
        return 100;
    Handle own;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_ALL_ACCESS, &own.value))
        return 101;
    SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
    Sid administrators;
    if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                  DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &administrators.value))
        return 102;
    SID_AND_ATTRIBUTES deny_only{administrators.value, 0};
    Handle filtered;
    if (!CreateRestrictedToken(own.value, 0, 1, &deny_only, 0, nullptr, 0, nullptr,
                               &filtered.value))
        return 103;
    std::wstring line = command_line(argc, argv);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessAsUserW(filtered.value, nullptr, line.data(), nullptr, nullptr, TRUE, 0,
                              nullptr, nullptr, &startup, &process))
        return 104;
    Handle thread{process.hThread};
    Handle child{process.hProcess};
    WaitForSingleObject(child.value, INFINITE);
    DWORD code = 105;
    GetExitCodeProcess(child.value, &code);
    return static_cast<int>(code);
}
