// Runs a program inside a job object of its own, as a deployment tool or a management agent runs an
// installer, and ends the job once that program has exited: TerminateJobObject, then the last
// handle closed on a job whose processes the system ends at that close
// (JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE). Whatever the program started inside the job ends with it;
// what it started apart from the job runs on.
//
// Usage: job_runner.exe breakaway-ok|no-breakaway PROGRAM [ARGUMENT...]
//   breakaway-ok: the job sets JOB_OBJECT_LIMIT_BREAKAWAY_OK, so a child created with
//                 CREATE_BREAKAWAY_FROM_JOB leaves it; no-breakaway: such a creation is refused.
// The program inherits this program's standard handles (a test reads them through a pipe). Exit
// status: the program's, or 120 + a step when a step of the runner itself fails.
#include <windows.h>

#include <cstdio>
#include <string>

namespace {

// The argument quoted as the C runtime reads it back.
std::wstring quoted(const std::wstring& argument) {
    std::wstring text = L"\"";
    std::size_t backslashes = 0;
    for (const wchar_t c : argument) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        text.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        text += c;
    }
    text.append(backslashes * 2, L'\\');
    return text + L"\"";
}

int failed(int step, const char* what) {
    std::fprintf(stderr, "job_runner: %s failed (error %lu)\n", what, GetLastError());
    return 120 + step;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 3)
        return 2;
    const std::wstring mode = argv[1];
    if (mode != L"breakaway-ok" && mode != L"no-breakaway")
        return 2;
    HANDLE job = CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr)
        return failed(1, "CreateJobObjectW");
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE;
    if (mode == L"breakaway-ok")
        limits.BasicLimitInformation.LimitFlags |= JOB_OBJECT_LIMIT_BREAKAWAY_OK;
    if (!SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits))
        return failed(2, "SetInformationJobObject");

    std::wstring line;
    for (int i = 2; i < argc; ++i)
        line += (i > 2 ? L" " : L"") + quoted(argv[i]);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION info{};
    // Suspended until it is in the job, so that nothing it starts escapes the job by being early.
    if (!CreateProcessW(argv[2], line.data(), nullptr, nullptr, TRUE, CREATE_SUSPENDED, nullptr,
                        nullptr, &startup, &info))
        return failed(3, "CreateProcessW");
    if (!AssignProcessToJobObject(job, info.hProcess)) {
        TerminateProcess(info.hProcess, 1);
        return failed(4, "AssignProcessToJobObject");
    }
    ResumeThread(info.hThread);
    CloseHandle(info.hThread);
    WaitForSingleObject(info.hProcess, INFINITE);
    DWORD status = 0;
    GetExitCodeProcess(info.hProcess, &status);
    CloseHandle(info.hProcess);

    if (!TerminateJobObject(job, 1))
        return failed(5, "TerminateJobObject");
    CloseHandle(job);
    return static_cast<int>(status);
}
