// The processes of one agent program file in this Wine session:
//   agent_processes.exe count PATH   prints how many processes run the program file PATH
//   agent_processes.exe crash PATH   ends the agent under a supervisor (a process running PATH
//                                    whose parent runs PATH too) with the exit code of an access
//                                    violation, 0xC0000005, as a crash would; prints its id
// PATH is the Windows path (letter case ignored). Exit status 0 on success, 1 when crash finds
// no such process, 2 on wrong usage.
#include <windows.h>
// After windows.h, whose types it uses.
#include <tlhelp32.h>

#include <cstdio>
#include <vector>

namespace {

struct Process {
    DWORD id;
    DWORD parent;
    bool runs_path;
};

bool runs(DWORD id, const wchar_t* path) {
    const HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, id);
    if (process == nullptr)
        return false;
    wchar_t image[MAX_PATH * 2] = {};
    DWORD size = MAX_PATH * 2;
    const BOOL named = QueryFullProcessImageNameW(process, 0, image, &size);
    CloseHandle(process);
    return named && lstrcmpiW(image, path) == 0;
}

std::vector<Process> processes(const wchar_t* path) {
    std::vector<Process> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        found.push_back(
            {entry.th32ProcessID, entry.th32ParentProcessID, runs(entry.th32ProcessID, path)});
    CloseHandle(snapshot);
    return found;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc != 3)
        return 2;
    const auto all = processes(argv[2]);
    if (lstrcmpW(argv[1], L"count") == 0) {
        int count = 0;
        for (const auto& p : all)
            count += p.runs_path ? 1 : 0;
        std::printf("%d\n", count);
        return 0;
    }
    if (lstrcmpW(argv[1], L"crash") != 0)
        return 2;
    for (const auto& child : all) {
        if (!child.runs_path)
            continue;
        for (const auto& parent : all) {
            if (parent.id != child.parent || !parent.runs_path)
                continue;
            const HANDLE process = OpenProcess(PROCESS_TERMINATE, FALSE, child.id);
            if (process == nullptr)
                return 1;
            const BOOL ended = TerminateProcess(process, 0xC0000005);
            CloseHandle(process);
            if (!ended)
                return 1;
            std::printf("%lu\n", static_cast<unsigned long>(child.id));
            return 0;
        }
    }
    return 1;
}
