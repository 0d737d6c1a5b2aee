#pragma once

#include <cstddef>
#include <expected>
#include <string>
#include <vector>

// The per-user Run entry (HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run): the
// auto-start where Windows has no script host for the Startup-folder launcher. It needs no
// rights, and Task Manager lists it among the startup apps. Windows starts the command once at
// logon and never again; like every auto-start method it runs autostart_command(): the agent's
// supervising start (--supervise), which restarts it after a crash, through the windowless
// starter.
namespace tavrel {

inline constexpr const char* RUN_KEY = "Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Where the entry lies, as the messages name it.
std::string run_entry_location();

// The entry's command for the agent `executable` with `arguments`: the quoted program of
// autostart_command() (the starter, or the agent), "--supervise", then the quoted arguments.
std::string run_entry_command(const std::string& executable,
                              const std::vector<std::string>& arguments);

// The longest command Windows runs from the Run key.
inline constexpr std::size_t RUN_COMMAND_LIMIT = 260;

// Writes (or replaces) the entry; gives its location. Refuses, saying which settings make it
// long, a command longer than RUN_COMMAND_LIMIT characters.
std::expected<std::string, std::string> write_run_entry(const std::string& executable,
                                                        const std::vector<std::string>& arguments);

// False also where there is no registry.
bool run_entry_exists();

std::expected<void, std::string> remove_run_entry();

}  // namespace tavrel
