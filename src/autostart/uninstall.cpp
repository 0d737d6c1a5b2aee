#include "autostart/uninstall.h"

#include "autostart/launcher.h"
#include "autostart/linux_autostart.h"
#include "autostart/locations.h"
#include "autostart/run_key.h"
#include "autostart/scheduled_task.h"
#include "joblog/joblog.h"
#include "platform/files.h"
#include "platform/system_family.h"

namespace tavrel {

int remove_autostart_methods() {
    if (platform::system_family() != platform::SystemFamily::windows)
        return remove_linux_autostart();
    const bool had_launcher = launcher_exists();
    if (had_launcher) {
        const std::string path = *launcher_file();
        if (platform::delete_file(path)) {
            log_line("Removed the Startup-folder launcher: " + path);
        } else {
            log_line("Could not delete " + path + " \u2014 remove it manually.");
        }
    }
    const bool had_run_entry = run_entry_exists();
    if (had_run_entry) {
        const std::string location = run_entry_location();
        if (remove_run_entry()) {
            log_line("Removed the Run-key entry: " + location);
        } else {
            log_line("Could not delete " + location + " \u2014 remove it manually.");
        }
    }
    const std::string task = std::string("\"") + TASK_NAME + "\"";
    if (task_registered()) {
        if (const auto removed = remove_task(); !removed) {
            log_line("could not remove the Scheduled Task: " + removed.error());
            log_line("Run it from an ELEVATED prompt (Run as administrator).");
            return 1;
        }
        log_line("Scheduled Task " + task + " removed.");
    } else {
        log_line("No Scheduled Task named " + task + " is registered.");
        if (!had_launcher && !had_run_entry) {
            log_line("Nothing was installed \u2014 nothing to undo.");
        }
    }
    return 0;
}

int uninstall_autostart(const AgentOptions& options) {
    if (remove_autostart_methods() != 0) {
        return 1;
    }
    const std::string log = options.log_file.value_or(default_log_file());
    if (options.purge) {
        platform::delete_file(log);
        platform::delete_file(rotated_log_path(log));
        log_line("Deleted " + log);
    } else {
        log_line("Kept the log at " + log + " (add --purge to delete it).");
    }
    if (platform::system_family() == platform::SystemFamily::windows) {
        log_line(
            "A currently running agent is NOT stopped by this \u2014 stop it from Task Manager.");
    } else {
        log_line(
            "A running agent that the systemd service did not start is NOT stopped by this "
            "\u2014 stop it with: tavrel-print-agent --stop");
    }
    return 0;
}

}  // namespace tavrel
