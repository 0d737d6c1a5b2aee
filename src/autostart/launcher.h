#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The Startup-folder launcher: a Windows Script Host script that runs the auto-start's command
// (autostart_command.h: the supervising start, through the windowless starter) without a window
// at logon.
namespace tavrel {

// The supervising start's limits (supervisor.h): at most this many failing starts in a row,
// this far apart.
inline constexpr int LAUNCHER_MAX_FAILURES = 3;
inline constexpr int LAUNCHER_RESTART_DELAY_MS = 5000;

// The quoted executable followed by the quoted arguments.
std::string launcher_command_line(const std::string& executable,
                                  const std::vector<std::string>& arguments);

// The complete script that runs `executable` with `arguments`, lines ended by "\r\n".
std::string launcher_script(const std::string& executable,
                            const std::vector<std::string>& arguments);

// The script file's bytes. Windows Script Host reads a file without a byte-order mark in the
// ANSI code page, so a path such as C:\Users\Jürgen\... written as UTF-8 arrives garbled and
// nothing starts at logon. The script goes in the ANSI code page when every character has its
// exact counterpart there, else in UTF-16LE with a byte-order mark, which the script host reads
// as Unicode. (Not always UTF-16: Wine's script host cannot read that, so only this way does one
// test show the launcher starting an agent from a folder with a non-ASCII name.)
std::string launcher_file_bytes(std::string_view script);

// Writes the script that starts the agent `executable` with `arguments` at logon (through
// autostart_command()) into the Startup folder; gives the file's path.
std::expected<std::string, std::string> write_launcher(const std::string& executable,
                                                       const std::vector<std::string>& arguments);

// Whether the launcher script is in place now (anything at its path counts).
bool launcher_exists();

}  // namespace tavrel
