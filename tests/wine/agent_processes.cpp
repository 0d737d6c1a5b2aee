// The agent's processes in this Wine session, by their program file's name:
//   agent_processes.exe count NAME   prints how many processes run NAME (e.g. print-agent.exe)
//   agent_processes.exe crash NAME   ends the agent under a supervisor (a process running NAME
//                                    whose parent runs NAME too) with the exit code of an access
//                                    violation, 0xC0000005, as a crash would; prints its id
// Exit status 0 on success, 1 when crash finds no such process, 2 on wrong usage.
#include <tlhelp32.h>
#include <windows.h>

#include <cstdio>
#include <vector>

namespace {

struct Process {
    DWORD id;
    DWORD parent;
    bool named;
};

std::vector<Process> processes(const wchar_t* name) {
    std::vector<Process> found;
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPPROCESS, 0);
    if (snapshot == INVALID_HANDLE_VALUE)
        return found;
    PROCESSENTRY32W entry{};
    entry.dwSize = sizeof entry;
    for (BOOL more = Process32FirstW(snapshot, &entry); more;
         more = Process32NextW(snapshot, &entry))
        found.push_back({entry.th32ProcessID, entry.th32ParentProcessID,
                         lstrcmpiW(entry.szExeFile, name) == 0});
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
            count += p.named ? 1 : 0;
        std::printf("%d\n", count);
        return 0;
    }
    if (lstrcmpW(argv[1], L"crash") != 0)
        return 2;
    for (const auto& child : all) {
        if (!child.named)
            continue;
        for (const auto& parent : all) {
            if (parent.id != child.parent || !parent.named)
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
