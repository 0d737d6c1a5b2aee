#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// What the auto-start at logon runs on Windows, the same for the logon task, the Run value and
// the Startup-folder launcher: one supervising start (--supervise), which restarts an agent that
// ended with a failure and lets a clean stop (exit status 0) end it. Task Scheduler's own restart
// is documented only for a task that fails to start ("RestartOnFailure", "if the task fails"), not
// for a program that later exits with an error, so it is never what brings a crashed agent back.
//
// The agent is a console program (a run from cmd keeps its output and Ctrl+C); started at logon
// it would get a console window, on Windows 11 a Windows Terminal window that hiding does not
// close. So the hidden auto-start runs it through the windowless starter, a GUI-subsystem
// program beside the agent (src/platform/windowless_start_main_windows.cpp) that the agent
// carries inside its own file and writes out when auto-start is set up.
namespace tavrel {

struct AutostartCommand {
    std::string program;
    std::vector<std::string> arguments;
};

// The starter of the agent `executable`: "C:\...\print-agent.exe" has
// "C:\...\print-agent-start.exe". None for a file not named "*.exe", which the starter could not
// name back.
std::optional<std::string> windowless_starter_file(std::string_view executable);

// The command the auto-start runs for the agent `executable` with `agent_arguments`: the
// starter with "--supervise" and the agent's arguments, when the agent runs hidden and the
// starter is in place beside it; else the agent itself with the same arguments (with --visible,
// whose console window is wanted, and where no starter exists, as on Linux).
AutostartCommand autostart_command(const std::string& executable,
                                   const std::vector<std::string>& agent_arguments);

// Whether an auto-start's program `program` starts the agent `executable`: the agent itself (as
// earlier versions registered it, and with --visible) or its starter. Windows paths ignore
// letter case.
bool starts_agent(std::string_view program, std::string_view executable);

// Writes the starter this program carries beside `executable` (replacing an older one), and
// gives its path; none where this program carries no starter (Linux). The error names the file.
std::expected<std::optional<std::string>, std::string> place_windowless_starter(
    const std::string& executable);

// Deletes the starter beside `executable`; gives its path when there was one and it is gone,
// the error when it could not be deleted.
std::expected<std::optional<std::string>, std::string> remove_windowless_starter(
    const std::string& executable);

}  // namespace tavrel
