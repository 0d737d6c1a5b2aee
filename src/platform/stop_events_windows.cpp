#include <windows.h>

#include <chrono>
#include <memory>
#include <optional>
#include <utility>

#include "platform/handles_windows.h"
#include "platform/os_error.h"
#include "platform/stop_events.h"
#include "platform/thread.h"
#include "platform/wide_text_windows.h"

// The agent waits on an auto-reset event named "Local\TavrelPrintAgentStop-{port}": Local\ keeps
// it inside the user's session, so --stop reaches the agent of this session only, and no page in
// a browser can set it. The event's name disappears when the agent's process has ended (the
// system closes its handle then), which is how --stop sees that the agent is gone.
namespace tavrel::platform {
namespace {

constexpr DWORD POLL_MS = 50;
constexpr std::size_t WATCH_THREAD_STACK_BYTES = 64 * 1024;

std::wstring event_name(std::uint16_t port) {
    return L"Local\\TavrelPrintAgentStop-" + std::to_wstring(port);
}

// A stopping agent publishes its progress in a small shared memory of the session, named like the
// event. --stop opens it before it asks, so it can still read the agent's last word once the
// agent's process has ended.
std::wstring progress_name(std::uint16_t port) {
    return L"Local\\TavrelPrintAgentStopProgress-" + std::to_wstring(port);
}

struct SharedProgress {
    volatile LONG64 progress;
    volatile LONG prints_cut;
};

// What the system allows once it has said that it ends the process (the console window closed,
// logoff, shutdown): about 5 s. For the console window: "HandlerRoutine callback function",
// https://learn.microsoft.com/windows/console/handlerroutine; for logoff and shutdown, after 5 s
// the system shows the programs that hold it up and lets the user end them
// ("WM_QUERYENDSESSION message",
// https://learn.microsoft.com/windows/win32/shutdown/wm-queryendsession).
constexpr std::chrono::milliseconds SYSTEM_END_LIMIT{5000};

SharedProgress*& published_progress() {
    static SharedProgress* view = nullptr;
    return view;
}

StopProgress read_progress(const SharedProgress& shared) {
    return StopProgress{static_cast<std::uint64_t>(shared.progress),
                        static_cast<std::uint32_t>(shared.prints_cut)};
}

StopHandler& system_stop_handler() {
    static StopHandler handler;
    return handler;
}

// The system runs this on a thread of its own. For Ctrl+C and Ctrl+Break returning TRUE keeps
// the process alive while it stops. For the console window being closed, logoff and shutdown
// the system ends the process as soon as the handler returns, so it never returns: the stop
// finishes and ends the process itself. The system allows about 5 s after closing the console
// window before it ends the process anyway ("HandlerRoutine callback function",
// https://learn.microsoft.com/windows/console/handlerroutine).
BOOL WINAPI on_console_event(DWORD type) {
    const char* reason = nullptr;
    switch (type) {
        case CTRL_C_EVENT:
            system_stop_handler()("Ctrl+C", std::nullopt);
            return TRUE;
        case CTRL_BREAK_EVENT:
            system_stop_handler()("Ctrl+Break", std::nullopt);
            return TRUE;
        case CTRL_CLOSE_EVENT:
            reason = "the console window was closed";
            break;
        case CTRL_LOGOFF_EVENT:
            reason = "logoff";
            break;
        case CTRL_SHUTDOWN_EVENT:
            reason = "shutdown";
            break;
        default:
            return FALSE;
    }
    system_stop_handler()(reason, SYSTEM_END_LIMIT);
    Sleep(INFINITE);
    return TRUE;
}

// A process that has loaded user32.dll (the agent has: message boxes) gets no CTRL_LOGOFF_EVENT
// or CTRL_SHUTDOWN_EVENT ("SetConsoleCtrlHandler function",
// https://learn.microsoft.com/windows/console/setconsolectrlhandler); it learns of logoff and
// shutdown through WM_QUERYENDSESSION and WM_ENDSESSION sent to its top-level windows, and is
// ended once it returns from WM_ENDSESSION ("Logging Off",
// https://learn.microsoft.com/windows/win32/shutdown/logging-off). Message-only windows get no
// such broadcast, so this is an ordinary top-level window that is never shown.
LRESULT CALLBACK session_window_procedure(HWND window, UINT message, WPARAM wparam, LPARAM lparam) {
    if (message == WM_QUERYENDSESSION)
        return TRUE;
    if (message == WM_ENDSESSION) {
        if (wparam != FALSE) {
            system_stop_handler()((lparam & ENDSESSION_LOGOFF) != 0 ? "logoff" : "shutdown",
                                  SYSTEM_END_LIMIT);
            Sleep(INFINITE);
        }
        return 0;
    }
    return DefWindowProcW(window, message, wparam, lparam);
}

void run_session_window() {
    const HINSTANCE instance = GetModuleHandleW(nullptr);
    WNDCLASSW window_class{};
    window_class.lpfnWndProc = session_window_procedure;
    window_class.hInstance = instance;
    window_class.lpszClassName = L"TavrelPrintAgentSession";
    if (RegisterClassW(&window_class) == 0)
        return;
    // No title: whatever looks for the agent's message boxes by their caption must not find it.
    const HWND window = CreateWindowExW(0, window_class.lpszClassName, L"", WS_OVERLAPPED, 0, 0, 0,
                                        0, nullptr, nullptr, instance, nullptr);
    if (window == nullptr)
        return;
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) {
        TranslateMessage(&message);
        DispatchMessageW(&message);
    }
}

}  // namespace

std::expected<void, std::string> watch_system_stops(StopHandler handler) {
    system_stop_handler() = std::move(handler);
    if (!SetConsoleCtrlHandler(on_console_event, TRUE))
        return std::unexpected(last_os_error("SetConsoleCtrlHandler").text());
    // Without a desktop the window cannot be made; console events still arrive.
    return start_detached_thread(run_session_window, WATCH_THREAD_STACK_BYTES);
}

std::expected<void, std::string> open_stop_channel(std::uint16_t port, StopHandler handler) {
    KernelHandle created(CreateEventW(nullptr, FALSE, FALSE, event_name(port).c_str()));
    if (!created.valid())
        return std::unexpected(last_os_error("CreateEventW").text());
    // CreateEventW opens an event of that name that already exists and says so only through
    // GetLastError ("CreateEventW function",
    // https://learn.microsoft.com/windows/win32/api/synchapi/nf-synchapi-createeventw). Such a
    // handle is let go at once: held, it would keep the name alive after that agent has ended,
    // and --stop would wait for an agent that is gone.
    if (GetLastError() == ERROR_ALREADY_EXISTS)
        return std::unexpected(
            "another agent of this user already holds the stop channel of "
            "port " +
            std::to_string(port));
    auto event = std::make_shared<KernelHandle>(std::move(created));
    // Held for the rest of the process. Without it the agent still stops; --stop only cannot tell
    // how its prints are doing.
    static KernelHandle mapping(CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0,
                                                   sizeof(SharedProgress),
                                                   progress_name(port).c_str()));
    static MappedView view(mapping.valid() ? MapViewOfFile(mapping.get(), FILE_MAP_WRITE, 0, 0, 0)
                                           : nullptr);
    if (view.valid())
        published_progress() = static_cast<SharedProgress*>(view.get());
    // The thread owns the handle for the rest of the process: the name lives exactly as long.
    return start_detached_thread(
        [event, handler = std::move(handler)] {
            while (WaitForSingleObject(event->get(), INFINITE) == WAIT_OBJECT_0)
                handler("stop requested (--stop)", std::nullopt);
        },
        WATCH_THREAD_STACK_BYTES);
}

void publish_stop_progress(const StopProgress& progress) noexcept {
    if (SharedProgress* shared = published_progress()) {
        InterlockedExchange64(&shared->progress, static_cast<LONG64>(progress.progress));
        InterlockedExchange(&shared->prints_cut, static_cast<LONG>(progress.prints_cut));
    }
}

std::expected<StopOutcome, std::string> ask_agent_to_stop(std::uint16_t port,
                                                          std::chrono::milliseconds limit,
                                                          StopProgress* report) {
    const std::wstring name = event_name(port);
    // Opened before asking, and held, so that it outlives the agent's process.
    const KernelHandle mapping(OpenFileMappingW(FILE_MAP_READ, FALSE, progress_name(port).c_str()));
    const MappedView view(mapping.valid() ? MapViewOfFile(mapping.get(), FILE_MAP_READ, 0, 0, 0)
                                          : nullptr);
    const auto* shared = static_cast<const SharedProgress*>(view.get());
    const auto progress_now = [&] {
        return shared != nullptr ? read_progress(*shared) : StopProgress{};
    };
    {
        const KernelHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
        if (!event.valid()) {
            if (GetLastError() == ERROR_FILE_NOT_FOUND)
                return StopOutcome::none_running;
            return std::unexpected(last_os_error("OpenEventW").text());
        }
        if (!SetEvent(event.get()))
            return std::unexpected(last_os_error("SetEvent").text());
    }
    auto give_up = std::chrono::steady_clock::now() + limit;
    std::uint64_t last = progress_now().progress;
    while (true) {
        const KernelHandle event(OpenEventW(EVENT_MODIFY_STATE, FALSE, name.c_str()));
        if (!event.valid() && GetLastError() == ERROR_FILE_NOT_FOUND) {
            if (report != nullptr)
                *report = progress_now();
            return StopOutcome::stopped;
        }
        if (const std::uint64_t now = progress_now().progress; now != last) {
            last = now;
            give_up = std::chrono::steady_clock::now() + limit;  // its prints are moving
        }
        if (std::chrono::steady_clock::now() >= give_up) {
            // Withdrawn unless the agent has already taken it (then it stops, only later).
            if (event.valid())
                ResetEvent(event.get());
            return StopOutcome::still_running;
        }
        Sleep(POLL_MS);
    }
}

void exit_process_now(int status) {
    // Ends the other threads first, so nothing still runs while the runtime shuts down.
    ExitProcess(static_cast<UINT>(status));
}

}  // namespace tavrel::platform
