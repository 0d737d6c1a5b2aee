// Auto-start on Linux: the systemd user service where a user manager runs, else the XDG autostart
// entry. --startup-folder asks for the entry at once; --no-fallback forbids it.
#include <optional>

#include "autostart/autostart.h"
#include "autostart/desktop_entry.h"
#include "autostart/locations.h"
#include "autostart/task_definition.h"
#include "autostart/user_service.h"
#include "event_log/event_log.h"
#include "platform/files.h"

namespace tavrel {
namespace {

// systemd and the autostart entry take a "%" as written, once doubled: only control characters
// cannot be written safely.
std::optional<std::string> unsafe_for_service_or_entry(const std::string& executable,
                                                       const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{executable};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    if (const auto unsafe = first_unsafe_text(texts)) {
        return text_description(texts, *unsafe) +
               " holds a line break or another control character, which cannot be written "
               "safely into the systemd service or the autostart entry";
    }
    return std::nullopt;
}

int install_desktop_entry(const std::string& executable,
                          const std::vector<std::string>& arguments) {
    const auto written = write_desktop_entry(executable, arguments);
    if (!written) {
        log_line("could not install auto-start: " + written.error());
        return 1;
    }
    log_line("auto-start installed: " + *written);
    log_line("the agent will start at every desktop login (it is not restarted after a failure)");
    return 0;
}

// A file that stays behind is reported, and the run goes on.
void delete_desktop_entry(const std::string& done_text) {
    const std::string path = desktop_entry_file();
    if (platform::delete_file(path))
        log_line(done_text + path);
    else
        log_line("Could not delete " + path + " \u2014 remove it manually.");
}

int install_freedesktop(const std::string& executable, const std::vector<std::string>& arguments,
                        const AutostartChoices& choices) {
    if (const auto reason = unsafe_for_service_or_entry(executable, arguments)) {
        log_line("could not install auto-start: " + *reason + ".");
        return 1;
    }
    if (choices.no_rights_method)
        return install_desktop_entry(executable, arguments);
    const auto service = install_user_service(executable, arguments, choices.settings_changed);
    if (service) {
        log_line("systemd user service enabled and started: " + *service);
        log_line("the agent runs now, starts at every logon and is restarted after a failure");
        log_line("see it with:  systemctl --user status tavrel-print-agent");
        // Two methods would start two agents at login: the second one only finds the port taken.
        if (desktop_entry_exists())
            delete_desktop_entry("Removed the autostart entry of an earlier install: ");
        return 0;
    }
    if (choices.no_fallback) {
        log_line("could not set up the systemd user service: " + service.error());
        return 1;
    }
    log_line("the systemd user service could not be set up (" + service.error() + ").");
    log_line("Falling back to the desktop's autostart entry...");
    return install_desktop_entry(executable, arguments);
}

// Deletes the folders an install made for its file, innermost first, while each is empty: one
// that holds anything else (another program's unit or entry) stays, and so do those above it.
void delete_emptied_folders(std::string folder, int levels) {
    for (; levels > 0 && platform::file_exists(folder); --levels) {
        if (!platform::delete_empty_folder(folder))
            return;
        log_line("Removed the empty folder " + folder);
        folder = platform::parent_folder(folder);
    }
}

int remove_freedesktop() {
    const bool had_entry = desktop_entry_exists();
    if (had_entry) {
        delete_desktop_entry("Removed the autostart entry: ");
        delete_emptied_folders(platform::parent_folder(desktop_entry_file()), 1);
    }
    const bool had_service = user_service_present();
    if (had_service) {
        if (auto removed = remove_user_service(); !removed) {
            log_line("could not remove the systemd user service: " + removed.error());
            return 1;
        }
        log_line("systemd user service disabled, stopped and removed: " + user_service_file());
        // default.target.wants, then systemd/user and systemd.
        delete_emptied_folders(platform::parent_folder(user_service_wants_link()), 1);
        delete_emptied_folders(platform::parent_folder(user_service_file()), 2);
    }
    if (!had_entry && !had_service)
        log_line("Nothing was installed \u2014 nothing to undo.");
    return 0;
}

bool freedesktop_in_place_now() {
    return user_service_enabled() || desktop_entry_exists();
}

AutostartReport freedesktop_report() {
    AutostartReport report;
    if (user_service_enabled()) {
        report.lines += "  systemd user service: enabled (" + user_service_file() + ")\n";
    } else if (user_service_present()) {
        report.lines += "  systemd user service: NOT enabled (" + user_service_file() + ")\n";
    }
    if (desktop_entry_exists()) {
        report.lines += "  autostart entry: installed (" + desktop_entry_file() + ")\n";
    }
    // A unit that is not enabled starts nothing at logon.
    report.in_place = freedesktop_in_place_now();
    return report;
}

// The service's manager starts the agent it runs; any other agent is started by hand.
std::string freedesktop_start_command() {
    return user_service_enabled() ? "systemctl --user start tavrel-print-agent"
                                  : "tavrel-print-agent";
}

constexpr AutostartMethods FREEDESKTOP_AUTOSTART{
    .program_file_name = "tavrel-print-agent",
    .foreground_line =
        "running in the foreground \u2014 keep this terminal open while printing; run "
        "with --install to start it in the background at every logon.",
    .running_agent_note =
        "A running agent that the systemd service did not start is NOT stopped by this "
        "\u2014 stop it with: tavrel-print-agent --stop",
    .help =
        {"Usage: tavrel-print-agent [options]\n",
         "      --list-printers       List the printers of the print system (CUPS), then exit\n",
         "                            job-ids-<port>.journal in ~/.local/state/tavrel)\n",
         "      --hidden              Write nothing to the terminal (used by auto-start)\n",
         "Starting automatically at logon:\n", "",
         "      --visible             With --install: the auto-started agent also writes its\n"
         "                            log to its output (for the service: the user journal)\n",
         "      --startup-folder      Use the desktop's autostart entry, not a systemd service\n",
         "      --no-fallback         With --install: fail instead of falling back to the\n"
         "                            desktop's autostart entry\n",
         "      --remove              Stop the agent and remove its auto-start\n",
         "--install sets up a systemd user service (started now, at every logon and after a\n"
         "failure) and falls back to the desktop's autostart entry where no user manager\n"
         "runs. See it with: systemctl --user status tavrel-print-agent\n",
         "      --all-users           With --install or --remove: for every user of this\n"
         "                            computer (/usr/local/lib/tavrel and an autostart entry\n"
         "                            in /etc/xdg/autostart; needs root)\n"},
    .install = install_freedesktop,
    .remove = remove_freedesktop,
    .report = freedesktop_report,
    .in_place_now = freedesktop_in_place_now,
    .registered = freedesktop_in_place_now,
    .start_command = freedesktop_start_command,
    // The service is started by its manager; the desktop reads the entry only at login.
    .install_leaves_agent_unstarted = [] { return !user_service_enabled(); },
    .all_users = freedesktop_all_users,
};

}  // namespace

const AutostartMethods& freedesktop_autostart() {
    return FREEDESKTOP_AUTOSTART;
}

}  // namespace tavrel
