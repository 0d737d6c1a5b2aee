#include "autostart/linux_autostart.h"

#include "autostart/desktop_entry.h"
#include "autostart/locations.h"
#include "autostart/user_service.h"
#include "joblog/joblog.h"
#include "platform/files.h"

namespace tavrel {
namespace {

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

}  // namespace

int install_linux_autostart(const AgentOptions& options, const std::string& executable,
                            const std::vector<std::string>& arguments) {
    if (options.startup_folder)
        return install_desktop_entry(executable, arguments);
    const auto service = install_user_service(executable, arguments);
    if (service) {
        log_line("systemd user service enabled and started: " + *service);
        log_line("the agent runs now, starts at every logon and is restarted after a failure");
        log_line("see it with:  systemctl --user status tavrel-print-agent");
        // Two methods would start two agents at login: the second one only finds the port taken.
        if (desktop_entry_exists())
            delete_desktop_entry("Removed the autostart entry of an earlier install: ");
        return 0;
    }
    if (options.no_fallback) {
        log_line("could not set up the systemd user service: " + service.error());
        return 1;
    }
    log_line("the systemd user service could not be set up (" + service.error() + ").");
    log_line("Falling back to the desktop's autostart entry...");
    return install_desktop_entry(executable, arguments);
}

int remove_linux_autostart() {
    const bool had_entry = desktop_entry_exists();
    if (had_entry)
        delete_desktop_entry("Removed the autostart entry: ");
    const bool had_service = user_service_present();
    if (had_service) {
        if (auto removed = remove_user_service(); !removed) {
            log_line("could not remove the systemd user service: " + removed.error());
            return 1;
        }
        log_line("systemd user service disabled, stopped and removed: " + user_service_file());
    }
    if (!had_entry && !had_service)
        log_line("Nothing was installed \u2014 nothing to undo.");
    return 0;
}

std::string linux_autostart_report() {
    std::string report;
    if (user_service_enabled()) {
        report += "  systemd user service: enabled (" + user_service_file() + ")\n";
    } else if (user_service_present()) {
        report += "  systemd user service: NOT enabled (" + user_service_file() + ")\n";
    }
    if (desktop_entry_exists()) {
        report += "  autostart entry: installed (" + desktop_entry_file() + ")\n";
    }
    return report;
}

bool linux_autostart_in_place() {
    return user_service_enabled() || desktop_entry_exists();
}

}  // namespace tavrel
