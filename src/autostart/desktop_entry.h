#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// The XDG autostart entry that starts the agent at a desktop session's start on Linux where no
// systemd user manager runs. The desktop starts it once per login; nothing restarts it.
namespace tavrel {

// One Exec= argument as the file holds it. The freedesktop.org desktop entry rules ("The Exec key")
// quotes an argument in double quotes with "\"", "`", "$" and "\" escaped by a backslash and a
// literal "%" written "%%"; the string value's own escaping then doubles every backslash again,
// so one backslash in a path is four in the file.
std::string desktop_exec_argument(std::string_view text);

// The entry's text, lines ended by "\n".
std::string desktop_entry_text(const std::string& executable,
                               const std::vector<std::string>& arguments);

// Writes (or replaces) the entry; gives its path.
std::expected<std::string, std::string> write_desktop_entry(
    const std::string& executable, const std::vector<std::string>& arguments);

bool desktop_entry_exists();

}  // namespace tavrel
