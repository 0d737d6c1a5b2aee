// Auto-start for every user on Linux: the XDG autostart entry in the system's configuration
// folder, which every desktop session reads at login, and the program in /usr/local/lib/tavrel.
// The entry has the file name of a user's own entry: a user who set up an entry of their own
// (--install --startup-folder) has it take the place of this one (XDG Autostart: of two entries
// with the same name, the user's configuration folder wins), so that user gets one agent.
#include "autostart/autostart.h"
#include "autostart/desktop_entry.h"
#include "autostart/task_definition.h"
#include "event_log/event_log.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace tavrel {
namespace {

// Tests install for all users below a folder of their own instead of the machine's root, so
// that a run never writes the real /etc of the machine it runs on. Ignored unless absolute.
std::string system_root() {
    if (auto root = platform::environment_variable("TAVREL_TEST_SYSTEM_ROOT");
        root && root->starts_with('/'))
        return *root;
    return "";
}

std::string machine_program_file() {
    return system_root() + "/usr/local/lib/tavrel/tavrel-print-agent";
}

std::string machine_desktop_entry() {
    return system_root() + "/etc/xdg/autostart/tavrel-print-agent.desktop";
}

int install_machine_entry(const std::string& executable,
                          const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{executable};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    if (const auto unsafe = first_unsafe_text(texts)) {
        log_line("could not install auto-start for all users: " + text_description(texts, *unsafe) +
                 " holds a line break or another control character, which cannot be written "
                 "safely into the autostart entry.");
        return 1;
    }
    const std::string entry = machine_desktop_entry();
    if (auto created = platform::create_parent_folders(entry); !created) {
        log_line("could not install auto-start for all users: could not create " +
                 platform::parent_folder(entry) + ": " + created.error().text());
        return 1;
    }
    if (auto written = platform::write_file(entry, desktop_entry_text(executable, arguments));
        !written) {
        log_line("could not install auto-start for all users: could not write " + entry + ": " +
                 written.error().text());
        return 1;
    }
    log_line("autostart entry for all users installed: " + entry);
    log_line(
        "every user's desktop starts the agent at login (it is not restarted after a "
        "failure)");
    return 0;
}

int remove_machine_entry() {
    const std::string entry = machine_desktop_entry();
    if (!platform::file_exists(entry)) {
        log_line("No autostart entry for all users: " + entry);
        return 0;
    }
    if (auto deleted = platform::delete_file(entry); !deleted) {
        log_line("could not delete " + entry + ": " + deleted.error().text());
        return 1;
    }
    log_line("Removed the autostart entry for all users: " + entry);
    return 0;
}

AutostartReport machine_entry_report() {
    AutostartReport report;
    const std::string entry = machine_desktop_entry();
    if (platform::file_exists(entry)) {
        report.lines = "  all users: autostart entry installed (" + entry + ")\n";
        report.in_place = true;
    }
    return report;
}

constexpr AllUsersAutostart FREEDESKTOP_ALL_USERS{
    .rights_refusal =
        "--all-users changes what every user of this computer starts and needs root: run it "
        "with sudo. --install alone sets up auto-start for your own login without it.",
    .listed_in_apps = false,
    .program_file = machine_program_file,
    .install = install_machine_entry,
    .remove = remove_machine_entry,
    .report = machine_entry_report,
    .installed_now = [] { return platform::file_exists(machine_desktop_entry()); },
};

}  // namespace

const AllUsersAutostart& freedesktop_all_users() {
    return FREEDESKTOP_ALL_USERS;
}

}  // namespace tavrel
