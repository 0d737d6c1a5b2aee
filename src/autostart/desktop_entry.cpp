#include "autostart/desktop_entry.h"

#include "autostart/locations.h"
#include "platform/files.h"

namespace tavrel {

std::string desktop_exec_argument(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\':
                quoted += "\\\\\\\\";  // "\\" inside the quotes, each doubled by the string rule
                break;
            case '"':
            case '`':
            case '$':
                quoted += "\\\\";  // the quoting's backslash, doubled by the string rule
                quoted += c;
                break;
            case '%':
                quoted += "%%";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

std::string desktop_entry_text(const std::string& executable,
                               const std::vector<std::string>& arguments) {
    std::string command = desktop_exec_argument(executable);
    for (const auto& argument : arguments) {
        command += ' ';
        command += desktop_exec_argument(argument);
    }
    return "[Desktop Entry]\n"
           "Type=Application\n"
           "Name=Tavrel Print Agent\n"
           "Comment=Tavrel POS print agent - silent receipt printing for browser tabs\n"
           "Exec=" +
           command +
           "\n"
           "Terminal=false\n"
           "NoDisplay=true\n"
           "X-GNOME-Autostart-enabled=true\n";
}

std::expected<std::string, std::string> write_desktop_entry(
    const std::string& executable, const std::vector<std::string>& arguments) {
    const std::string path = desktop_entry_file();
    const std::string folder = platform::parent_folder(path);
    if (auto created = platform::create_folders(folder); !created) {
        return std::unexpected("could not create " + folder + ": " + created.error().text());
    }
    if (auto written = platform::write_file(path, desktop_entry_text(executable, arguments));
        !written) {
        return std::unexpected("could not write " + path + ": " + written.error().text());
    }
    return path;
}

bool desktop_entry_exists() {
    return platform::file_exists(desktop_entry_file());
}

}  // namespace tavrel
