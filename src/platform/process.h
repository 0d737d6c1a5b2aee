#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavrel::platform {

// What a finished child process wrote and how it ended. (`stdout` and `stderr` are macros of
// the C library, hence the longer names.)
struct CapturedRun {
    std::string stdout_bytes;
    std::string stderr_bytes;
    std::uint32_t exit_code = 0;
};

// Runs `program` with `arguments` (one text each) without a console window, with the null
// device as its input, and waits for it without a time limit. Both output pipes are drained
// at the same time, so the child never stalls on a full one. The error is the system's error
// text "{description} (os error {code})".
[[nodiscard]] std::expected<CapturedRun, std::string> run_captured(
    const std::string& program, const std::vector<std::string>& arguments);

// How a start apart from the starter went.
struct DetachedStart {
    // Windows only: the starter runs in a job object that lets no child leave it, so the program
    // runs in that job too and ends when the job is ended.
    bool inside_starters_job = false;
};

// Starts `program` with `arguments` apart from the starter and without waiting for it: no
// console window; the null device as its standard handles and no other handle of the starter, so
// a program that reads the starter's output sees it end when the starter ends; on Windows outside
// the starter's job object where the job allows that, on Linux in a session of its own, so
// closing the terminal the starter ran in does not end it.
[[nodiscard]] std::expected<DetachedStart, std::string> start_detached(
    const std::string& program, const std::vector<std::string>& arguments);

// How a program run by run_and_wait meets the console.
enum class ChildConsole {
    // A console of its own without a window, and no standard handles (Windows).
    own_without_window,
    // This process's console and standard handles, window and all.
    shared,
};

// Runs `program` with `arguments` and waits for it without a time limit; gives its exit code.
// Linux children always share the standard handles.
[[nodiscard]] std::expected<std::uint32_t, std::string> run_and_wait(
    const std::string& program, const std::vector<std::string>& arguments,
    ChildConsole console = ChildConsole::own_without_window);

// Whether the system's script host can run a VBScript file: on Windows, whether vbscript.dll is
// in the system folder (an optional feature on newer Windows, and removed by some policies).
// Other systems do not run the launcher script: true there, so the same steps can be followed.
[[nodiscard]] bool script_host_available();

// The program file of a tool that ships with the operating system. On Windows it is the file
// `{name}.exe` in the system folder, never one found through the current or the executable's
// folder; on Linux it is `name`, looked up on PATH when run.
[[nodiscard]] std::expected<std::string, std::string> system_tool(std::string_view name);

// The full path of the running executable; none when the system cannot tell.
[[nodiscard]] std::optional<std::string> executable_path();

}  // namespace tavrel::platform
