#include "lifecycle/uninstall_command.h"

#include <string>

#include "autostart/autostart.h"
#include "autostart/locations.h"
#include "event_log/event_log.h"
#include "platform/files.h"
#include "session/health_probe.h"
#include "session/session_port.h"

namespace tavrel {
namespace {

// Deletes a log file that is there and says so; a file that never was is not mentioned.
void purge_log_file(const std::string& path) {
    if (!platform::file_exists(path))
        return;
    if (auto deleted = platform::delete_file(path); !deleted)
        log_line("Could not delete " + path + ": " + deleted.error().text());
    else
        log_line("Deleted " + path);
}

}  // namespace

int uninstall_command(const AgentOptions& options) {
    if (autostart_methods().remove() != 0) {
        return 1;
    }
    const std::string log = options.log_file.value_or(default_log_file());
    if (options.purge) {
        purge_log_file(log);
        purge_log_file(rotated_log_path(log));
        // The agent's own state folder goes once nothing is left in it (a journal keeps it); a
        // log named with --log may lie in any folder of the user's, which stays.
        if (!options.log_file) {
            const std::string folder = platform::parent_folder(log);
            if (platform::file_exists(folder) && platform::delete_empty_folder(folder))
                log_line("Removed the empty folder " + folder);
        }
    } else if (platform::file_exists(log)) {
        log_line("Kept the log at " + log + " (add --purge to delete it).");
    }
    // Only an agent that still answers needs the word about stopping it.
    if (find_session_agent(options.port, probe_health, options.port_count).answer)
        log_line(std::string(autostart_methods().running_agent_note));
    return 0;
}

}  // namespace tavrel
