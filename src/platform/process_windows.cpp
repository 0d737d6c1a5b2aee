#include "platform/process.h"

#include <windows.h>

#include <system_error>
#include <thread>
#include <utility>

#include "platform/handles_windows.h"
#include "platform/os_error.h"
#include "platform/wide_text_windows.h"
#include "text/command_line.h"

namespace tavrel::platform {
namespace {

// The child's end is inheritable, ours is not.
struct Pipe {
    KernelHandle ours;
    KernelHandle childs;
};

std::expected<Pipe, std::string> make_output_pipe() {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE read_end = nullptr;
    HANDLE write_end = nullptr;
    if (!CreatePipe(&read_end, &write_end, &inheritable, 0)) {
        return std::unexpected(last_os_error("CreatePipe").text());
    }
    Pipe pipe{KernelHandle(read_end), KernelHandle(write_end)};
    if (!SetHandleInformation(read_end, HANDLE_FLAG_INHERIT, 0)) {
        return std::unexpected(last_os_error("SetHandleInformation").text());
    }
    return pipe;
}

std::wstring command_line(const std::string& program, const std::vector<std::string>& arguments) {
    std::string line = quote_argument(program);
    append_quoted_arguments(line, arguments);
    return utf8_to_wide(line);
}

struct Started {
    KernelHandle process;
    KernelHandle thread;
};

// `inherit` as CreateProcessW's bInheritHandles; `flags` are added to CREATE_NO_WINDOW, or, for a
// child that shares this process's console, to nothing (without flags a console program inherits
// the console and its standard handles).
std::expected<Started, OsError> create_process_with(
    const std::string& program, const std::vector<std::string>& arguments, STARTUPINFOW& startup,
    BOOL inherit, DWORD flags, ChildConsole console = ChildConsole::own_without_window) {
    // The program is named in full, so the system does not search any folder for it.
    const std::wstring application = utf8_to_wide(program);
    std::wstring line = command_line(program, arguments);
    PROCESS_INFORMATION info{};
    const DWORD window = console == ChildConsole::shared ? 0 : CREATE_NO_WINDOW;
    if (!CreateProcessW(application.c_str(), line.data(), nullptr, nullptr, inherit, window | flags,
                        nullptr, nullptr, &startup, &info)) {
        return std::unexpected(last_os_error("CreateProcessW"));
    }
    return Started{KernelHandle(info.hProcess), KernelHandle(info.hThread)};
}

std::expected<Started, std::string> create_process(
    const std::string& program, const std::vector<std::string>& arguments, STARTUPINFOW& startup,
    ChildConsole console = ChildConsole::own_without_window) {
    auto started = create_process_with(program, arguments, startup, TRUE, 0, console);
    if (!started) {
        return std::unexpected(started.error().text());
    }
    return std::move(*started);
}

// The null device, opened so that a child can inherit it.
std::expected<FileHandle, std::string> inheritable_null_device(DWORD access) {
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    FileHandle device(CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inheritable,
                                  OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!device.valid()) {
        return std::unexpected(last_os_error("CreateFileW").text());
    }
    return device;
}

// A process-creation attribute list that names the only handles a child inherits.
class InheritedHandleList {
  public:
    InheritedHandleList() = default;
    InheritedHandleList(const InheritedHandleList&) = delete;
    InheritedHandleList& operator=(const InheritedHandleList&) = delete;
    ~InheritedHandleList() {
        if (initialised_) {
            DeleteProcThreadAttributeList(list());
        }
    }

    // `handles` must outlive the list's use in CreateProcessW.
    std::expected<void, std::string> set(HANDLE* handles, std::size_t count) {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);  // fails, giving the size
        storage_.resize(size);
        if (!InitializeProcThreadAttributeList(list(), 1, 0, &size)) {
            return std::unexpected(last_os_error("InitializeProcThreadAttributeList").text());
        }
        initialised_ = true;
        if (!UpdateProcThreadAttribute(list(), 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles,
                                       count * sizeof(HANDLE), nullptr, nullptr)) {
            return std::unexpected(last_os_error("UpdateProcThreadAttribute").text());
        }
        return {};
    }
    LPPROC_THREAD_ATTRIBUTE_LIST list() {
        return reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
    }

  private:
    std::vector<unsigned char> storage_;
    bool initialised_ = false;
};

bool in_a_job() {
    BOOL in_job = FALSE;
    return IsProcessInJob(GetCurrentProcess(), nullptr, &in_job) && in_job;
}

// Reads until the writer has closed its end; the error code when a read fails otherwise.
DWORD drain(HANDLE pipe, std::string& sink) {
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(pipe, buffer, sizeof buffer, &got, nullptr)) {
            const DWORD error = GetLastError();
            return error == ERROR_BROKEN_PIPE ? ERROR_SUCCESS : error;
        }
        sink.append(buffer, got);
    }
}

}  // namespace

std::expected<CapturedRun, std::string> run_captured(const std::string& program,
                                                     const std::vector<std::string>& arguments) {
    auto out = make_output_pipe();
    if (!out) {
        return std::unexpected(out.error());
    }
    auto err = make_output_pipe();
    if (!err) {
        return std::unexpected(err.error());
    }
    SECURITY_ATTRIBUTES inheritable{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    FileHandle null_input(CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                      &inheritable, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!null_input.valid()) {
        return std::unexpected(last_os_error("CreateFileW").text());
    }
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = null_input.get();
    startup.hStdOutput = out->childs.get();
    startup.hStdError = err->childs.get();
    auto child = create_process(program, arguments, startup);
    if (!child) {
        return std::unexpected(child.error());
    }
    // Only the child may hold the writing ends now, so the reads end when the child does.
    out->childs.reset();
    err->childs.reset();
    null_input.reset();

    CapturedRun run;
    DWORD stderr_error = ERROR_SUCCESS;
    std::thread stderr_reader;
    try {
        stderr_reader =
            std::thread([&] { stderr_error = drain(err->ours.get(), run.stderr_bytes); });
    } catch (const std::system_error&) {
        return std::unexpected(os_error_text(ERROR_NOT_ENOUGH_MEMORY));
    }
    const DWORD stdout_error = drain(out->ours.get(), run.stdout_bytes);
    if (stdout_error != ERROR_SUCCESS) {
        out->ours.reset();  // a child still writing gets an error instead of blocking
    }
    stderr_reader.join();
    if (stdout_error != ERROR_SUCCESS || stderr_error != ERROR_SUCCESS) {
        return std::unexpected(os_error_text(
            static_cast<int>(stdout_error != ERROR_SUCCESS ? stdout_error : stderr_error)));
    }
    if (WaitForSingleObject(child->process.get(), INFINITE) != WAIT_OBJECT_0) {
        return std::unexpected(last_os_error("WaitForSingleObject").text());
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(child->process.get(), &exit_code)) {
        return std::unexpected(last_os_error("GetExitCodeProcess").text());
    }
    run.exit_code = exit_code;
    return run;
}

std::expected<DetachedStart, std::string> start_detached(
    const std::string& program, const std::vector<std::string>& arguments) {
    // The starter's standard handles are often a pipe that a deployment tool or a script reads
    // until every writer has closed it: a child that holds them (given as its standard handles,
    // or inherited with every other inheritable handle) would keep that reader waiting for as
    // long as it runs. So the child gets the null device as its standard handles, and the
    // attribute list makes those two the only handles it inherits ("a list of handles to be
    // inherited by the child process", PROC_THREAD_ATTRIBUTE_HANDLE_LIST,
    // UpdateProcThreadAttribute function, learn.microsoft.com). Naming them matters under Wine
    // too, which hands a console child the starter's standard handles when none are named, even
    // when it inherits no handle.
    auto input = inheritable_null_device(GENERIC_READ);
    if (!input) {
        return std::unexpected(input.error());
    }
    auto output = inheritable_null_device(GENERIC_WRITE);
    if (!output) {
        return std::unexpected(output.error());
    }
    HANDLE inherited[] = {input->get(), output->get()};
    InheritedHandleList only_these;
    if (auto set = only_these.set(inherited, 2); !set) {
        return std::unexpected(set.error());
    }
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input->get();
    startup.StartupInfo.hStdOutput = output->get();
    startup.StartupInfo.hStdError = output->get();
    startup.lpAttributeList = only_these.list();

    // A deployment tool or a management agent may run the starter in a job object and end the
    // job (TerminateJobObject, or closing a job set to JOB_OBJECT_LIMIT_KILL_ON_JOB_CLOSE) when
    // the starter is done; a child created in the job would end with it. CREATE_BREAKAWAY_FROM_JOB:
    // "The child processes of a process associated with a job are not associated with the job. If
    // the calling process is not associated with a job, this constant has no effect. If the
    // calling process is associated with a job, the job must set the JOB_OBJECT_LIMIT_BREAKAWAY_OK
    // limit" (Process Creation Flags, learn.microsoft.com). A job with
    // JOB_OBJECT_LIMIT_SILENT_BREAKAWAY_OK lets every child go without the flag (Job Objects,
    // "Managing Processes in Jobs").
    constexpr DWORD with_list = EXTENDED_STARTUPINFO_PRESENT;
    auto child = create_process_with(program, arguments, startup.StartupInfo, TRUE,
                                     with_list | CREATE_BREAKAWAY_FROM_JOB);
    if (child) {
        return DetachedStart{};
    }
    // A job without either limit refuses the flag, and CreateProcessW fails with
    // ERROR_ACCESS_DENIED. Its owner chose to keep every process it runs: the program is started
    // inside the job then, which runs it now (a till that prints now) and leaves the owner's choice
    // to end it with the job; the caller says so. (A Scheduled Task's start is the one that never
    // runs in the starter's job: the Task Scheduler service starts it.)
    if (child.error().code != ERROR_ACCESS_DENIED || !in_a_job()) {
        return std::unexpected(child.error().text());
    }
    child = create_process_with(program, arguments, startup.StartupInfo, TRUE, with_list);
    if (!child) {
        return std::unexpected(child.error().text());
    }
    return DetachedStart{.inside_starters_job = true};
}

std::expected<std::uint32_t, std::string> run_and_wait(const std::string& program,
                                                       const std::vector<std::string>& arguments,
                                                       ChildConsole console) {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    auto child = create_process(program, arguments, startup, console);
    if (!child) {
        return std::unexpected(child.error());
    }
    if (WaitForSingleObject(child->process.get(), INFINITE) != WAIT_OBJECT_0) {
        return std::unexpected(last_os_error("WaitForSingleObject").text());
    }
    DWORD exit_code = 0;
    if (!GetExitCodeProcess(child->process.get(), &exit_code)) {
        return std::unexpected(last_os_error("GetExitCodeProcess").text());
    }
    return exit_code;
}

bool script_host_available() {
    const auto tool = system_tool("wscript");  // the system folder, whatever Windows calls it
    if (!tool) {
        return true;  // cannot tell: assume it is there and keep the launcher
    }
    const std::string dll = tool->substr(0, tool->size() - 11) + "vbscript.dll";
    return GetFileAttributesW(utf8_to_wide(dll).c_str()) != INVALID_FILE_ATTRIBUTES;
}

std::expected<std::string, std::string> system_tool(std::string_view name) {
    wchar_t folder[MAX_PATH + 1];
    const UINT length = GetSystemDirectoryW(folder, MAX_PATH + 1);
    if (length == 0 || length > MAX_PATH) {
        return std::unexpected(last_os_error("GetSystemDirectoryW").text());
    }
    std::string path = wide_to_utf8(std::wstring_view(folder, length));
    if (!path.ends_with('\\')) {
        path += '\\';
    }
    path += name;
    path += ".exe";
    return path;
}

std::optional<std::string> executable_path() {
    std::wstring path(MAX_PATH, L'\0');
    for (int attempt = 0; attempt < 8; ++attempt) {
        const DWORD length =
            GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
        if (length == 0) {
            return std::nullopt;
        }
        if (length < path.size()) {
            path.resize(length);
            return wide_to_utf8(path);
        }
        path.resize(path.size() * 2);  // truncated: try a larger buffer
    }
    return std::nullopt;
}

}  // namespace tavrel::platform
