// A stand-in for the Windows task-scheduler tool under Wine, whose own tool does not implement
// /Query. It answers like the Windows tool and keeps its state next to itself: every call (the
// arguments joined by "|", one line each), the tasks by name (folder tavrel-stand-in-tasks, one
// file NAME.xml each holding the definition file it was given), and a copy of the last
// definition file. With TAVREL_STAND_IN_REFUSE set it refuses /Create and /Delete like a tool
// run without administrator rights.
//
// `/Run /TN NAME` does what the Task Scheduler service does for a task it runs on demand: it starts
// the stored definition's <Command> with its <Arguments> in the system folder, holding none of the
// caller's handles and outside the caller's job object (the service is no child of the caller).
// Where the caller's job lets no process leave it, it fails instead. Allowed with
// TAVREL_STAND_IN_REFUSE as well: a user may run a task of their own without administrator rights;
// refused, as for a disabled task, with TAVREL_STAND_IN_REFUSE_RUN.
//
// `/Query /TN NAME /XML` prints the stored definition. Microsoft documents the definition as a
// string of the task (TaskDefinition.XmlText, IRegisteredTask::get_Xml, learn.microsoft.com),
// not the bytes the tool writes into a pipe; like the tool's other messages it is written here
// in the console's OEM code page with CRLF line ends, its declaration still saying UTF-16. The
// agent also reads UTF-16LE (checked by the native tests).
#include <fcntl.h>
#include <io.h>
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

std::string encode(const std::wstring& text, UINT code_page) {
    if (text.empty())
        return {};
    const int size = WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()),
                                         nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(size), '\0');
    WideCharToMultiByte(code_page, 0, text.data(), static_cast<int>(text.size()), bytes.data(),
                        size, nullptr, nullptr);
    return bytes;
}

void append_line(const std::wstring& file, const std::wstring& line) {
    if (FILE* out = _wfopen(file.c_str(), L"ab")) {
        const std::string bytes = encode(line, CP_UTF8) + "\n";
        std::fwrite(bytes.data(), 1, bytes.size(), out);
        std::fclose(out);
    }
}

bool exists(const std::wstring& file) {
    return GetFileAttributesW(file.c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::string read_bytes(const std::wstring& file) {
    std::string bytes;
    if (FILE* in = _wfopen(file.c_str(), L"rb")) {
        char buffer[4096];
        for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, in)) > 0;)
            bytes.append(buffer, n);
        std::fclose(in);
    }
    return bytes;
}

void write_out(const std::string& bytes) {
    std::fwrite(bytes.data(), 1, bytes.size(), stdout);
}

int not_found() {
    std::fprintf(stderr, "ERROR: The system cannot find the file specified.\r\n");
    return 1;
}

// The definition file's text (UTF-16LE after its byte-order mark) in the OEM code page, with
// CRLF line ends.
std::string definition_output(const std::string& file_bytes) {
    std::wstring text;
    for (std::size_t i = 2; i + 1 < file_bytes.size(); i += 2) {
        const auto unit =
            static_cast<wchar_t>(static_cast<unsigned char>(file_bytes[i]) |
                                 (static_cast<unsigned char>(file_bytes[i + 1]) << 8));
        if (unit == L'\n' && (text.empty() || text.back() != L'\r'))
            text += L'\r';
        text += unit;
    }
    return encode(text, GetOEMCP());
}

// The text of the element `name` in the definition (UTF-16LE after its byte-order mark), with the
// five XML entities replaced; empty when absent.
std::wstring definition_element(const std::string& file_bytes, const std::wstring& name) {
    std::wstring text;
    for (std::size_t i = 2; i + 1 < file_bytes.size(); i += 2) {
        text += static_cast<wchar_t>(static_cast<unsigned char>(file_bytes[i]) |
                                     (static_cast<unsigned char>(file_bytes[i + 1]) << 8));
    }
    const std::wstring open = L"<" + name + L">";
    const std::size_t start = text.find(open);
    const std::size_t end = text.find(L"</" + name + L">");
    if (start == std::wstring::npos || end == std::wstring::npos || end < start)
        return {};
    const std::wstring raw = text.substr(start + open.size(), end - start - open.size());
    std::wstring value;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        static const wchar_t* const entities[][2] = {{L"&amp;", L"&"},
                                                     {L"&lt;", L"<"},
                                                     {L"&gt;", L">"},
                                                     {L"&quot;", L"\""},
                                                     {L"&apos;", L"'"}};
        bool replaced = false;
        for (const auto& entity : entities) {
            const std::wstring from = entity[0];
            if (raw.compare(i, from.size(), from) == 0) {
                value += entity[1];
                i += from.size() - 1;
                replaced = true;
                break;
            }
        }
        if (!replaced)
            value += raw[i];
    }
    return value;
}

// Starts the task's action as the service would; false when it could not.
bool run_task(const std::string& definition, const std::wstring& folder) {
    const std::wstring command = definition_element(definition, L"Command");
    std::wstring line = L"\"" + command + L"\" " + definition_element(definition, L"Arguments");
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW;
    startup.wShowWindow = SW_HIDE;
    PROCESS_INFORMATION info{};
    // DETACHED_PROCESS: Wine hands a console child created without it (CREATE_NO_WINDOW
    // included) the caller's standard handles even when it inherits no handles.
    if (!CreateProcessW(command.c_str(), line.data(), nullptr, nullptr, FALSE,
                        DETACHED_PROCESS | CREATE_BREAKAWAY_FROM_JOB, nullptr, folder.c_str(),
                        &startup, &info)) {
        std::fprintf(stderr, "ERROR: could not start the task (error %lu).\r\n", GetLastError());
        return false;
    }
    CloseHandle(info.hThread);
    CloseHandle(info.hProcess);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    _setmode(_fileno(stdout), _O_BINARY);
    const std::wstring folder = own_folder();
    const std::wstring tasks = folder + L"tavrel-stand-in-tasks\\";
    std::wstring call;
    for (int i = 1; i < argc; ++i) {
        call += (i > 1 ? L"|" : L"") + std::wstring(argv[i]);
    }
    append_line(folder + L"tavrel-stand-in-calls.txt", call);
    const std::wstring command = argc > 1 ? argv[1] : L"";
    const std::wstring name = argc > 3 ? argv[3] : L"";
    const std::wstring task_file = tasks + name + L".xml";
    const std::string name_text = encode(name, GetOEMCP());
    const bool refuse = GetEnvironmentVariableW(L"TAVREL_STAND_IN_REFUSE", nullptr, 0) > 0;

    if (command == L"/Query") {
        if (name.empty() || !exists(task_file))
            return not_found();
        if (argc > 4 && std::wstring(argv[4]) == L"/XML") {
            write_out(definition_output(read_bytes(task_file)));
            return 0;
        }
        write_out("\r\nFolder: \\\r\nTaskName       Next Run Time   Status\r\n" + name_text +
                  "   N/A    Ready\r\n");
        return 0;
    }
    if (command == L"/Run") {
        if (name.empty() || !exists(task_file))
            return not_found();
        if (GetEnvironmentVariableW(L"TAVREL_STAND_IN_REFUSE_RUN", nullptr, 0) > 0) {
            std::fprintf(stderr, "ERROR: The task has been disabled.\r\n");
            return 1;
        }
        if (!run_task(read_bytes(task_file), folder))
            return 1;
        write_out("SUCCESS: Attempted to run the scheduled task \"" + name_text + "\".\r\n");
        return 0;
    }
    if (refuse) {
        std::fprintf(stderr, "ERROR: Access is denied.\r\n");
        return 1;
    }
    if (command == L"/Create" && argc > 5) {
        CreateDirectoryW(tasks.c_str(), nullptr);
        CopyFileW(argv[5], (folder + L"tavrel-stand-in-definition.xml").c_str(), FALSE);
        CopyFileW(argv[5], task_file.c_str(), FALSE);
        write_out("SUCCESS: The scheduled task \"" + name_text +
                  "\" has successfully been created.\r\n");
        return 0;
    }
    if (command == L"/Delete") {
        if (name.empty() || !DeleteFileW(task_file.c_str()))
            return not_found();
        write_out("SUCCESS: The scheduled task \"" + name_text +
                  "\" was successfully deleted.\r\n");
        return 0;
    }
    return 1;
}
