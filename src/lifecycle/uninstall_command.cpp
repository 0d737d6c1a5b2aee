#include "lifecycle/uninstall_command.h"

#include <string>

#include "autostart/autostart.h"
#include "autostart/locations.h"
#include "event_log/event_log.h"
#include "platform/files.h"

namespace tavrel {

int uninstall_command(const AgentOptions& options) {
    if (autostart_methods().remove() != 0) {
        return 1;
    }
    const std::string log = options.log_file.value_or(default_log_file());
    if (options.purge) {
        // Either may never have been written; a missing log is what --purge asks for.
        (void)platform::delete_file(log);
        (void)platform::delete_file(rotated_log_path(log));
        log_line("Deleted " + log);
    } else {
        log_line("Kept the log at " + log + " (add --purge to delete it).");
    }
    log_line(std::string(autostart_methods().running_agent_note));
    return 0;
}

}  // namespace tavrel
