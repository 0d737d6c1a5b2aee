#include "lifecycle/remove_command.h"

#include <algorithm>
#include <optional>
#include <string_view>
#include <vector>

#include "agent_constants.h"
#include "autostart/autostart.h"
#include "autostart/locations.h"
#include "event_log/event_log.h"
#include "lifecycle/apps_entry.h"
#include "lifecycle/install_command.h"
#include "lifecycle/stop_command.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "platform/files.h"
#include "platform/self_removal.h"
#include "platform/stop_events.h"
#include "settings/user_settings.h"

namespace tavrel {
namespace {

constexpr std::string_view REMOVED_TEXT =
    "Tavrel Print Agent has been removed from this computer.\n\nWeb pages can no longer print "
    "through it. Download and double-click it again to reinstall.";

constexpr std::string_view NOT_REMOVED_TEXT =
    "Tavrel Print Agent could not be removed completely.\n\nOpen Command Prompt and run:\n"
    "tavrel-print-agent.exe --remove\nfor the exact error.";

// Only a folder given by an absolute path is ours to delete: without LOCALAPPDATA and TEMP the
// install folder would be relative to wherever the command runs.
bool absolute(const std::string& path) {
    return path.starts_with('/') || path.starts_with('\\') ||
           (path.size() >= 3 && path[1] == ':' && (path[2] == '\\' || path[2] == '/'));
}

bool stop_the_agent(std::uint16_t port) {
    const std::string named = "the agent on port " + std::to_string(port);
    const auto outcome = platform::ask_agent_to_stop(port, STOP_WAIT_LIMIT);
    if (!outcome) {
        log_line("could not ask " + named + " to stop: " + outcome.error());
        return false;
    }
    switch (*outcome) {
        case platform::StopOutcome::stopped:
            log_line("Stopped " + named + ".");
            return true;
        case platform::StopOutcome::none_running:
            log_line("No agent of this user is running on port " + std::to_string(port) + ".");
            return true;
        case platform::StopOutcome::still_running:
            break;
    }
    log_line("The agent on port " + std::to_string(port) + " did not stop within " +
             std::to_string(STOP_WAIT_LIMIT.count()) + " seconds; it is still running.");
    return false;
}

bool remove_apps_entry() {
    const auto registered = registered_in_apps();
    if (!registered || !*registered)
        return true;  // no entry, or a system without a registry
    if (auto removed = unregister_from_apps(); !removed) {
        log_line("could not remove the entry in Settings > Apps: " + removed.error());
        return false;
    }
    log_line("Removed the entry in Settings > Apps.");
    return true;
}

// Where --remove parks the running program's own file: the user's temporary folder, else (another
// volume, where a file cannot be renamed into it) the folder that holds the install folder.
std::vector<std::string> parking_folders() {
    std::vector<std::string> folders;
    if (const auto temporary = platform::environment_variable("TEMP");
        temporary && absolute(*temporary))
        folders.push_back(*temporary);
    const std::string beside_install = platform::parent_folder(install_folder());
    if (absolute(beside_install) && std::ranges::none_of(folders, [&](const std::string& f) {
            return same_path(f, beside_install);
        }))
        folders.push_back(beside_install);
    return folders;
}

bool remove_install_folder() {
    const std::string folder = install_folder();
    if (!absolute(folder) || !platform::file_exists(folder))
        return true;
    const std::string running = current_agent_path();
    if (same_path(platform::parent_folder(running), folder)) {
        auto parked = platform::park_running_executable(running, parking_folders());
        if (!parked) {
            log_line("could not move the running " + running + " out of its folder (" +
                     parked.error() + "): it is left at " + running +
                     "; delete it by hand once this program has ended");
            return false;
        }
        if (*parked)
            log_line("Moved the running program to " + **parked +
                     "; the next start of the agent deletes it.");
    }
    if (auto deleted = platform::delete_folder_tree(folder); !deleted) {
        log_line("could not delete " + folder + ": " + deleted.error());
        return false;
    }
    log_line("Deleted " + folder + " (the agent, its log and its files).");
    return true;
}

// The settings file is in the install folder on Windows, and went with it; elsewhere it is in the
// user's configuration folder.
bool remove_settings_file() {
    const std::string settings = user_settings_file();
    if (!platform::file_exists(settings))
        return true;
    if (auto deleted = platform::delete_file(settings); !deleted) {
        log_line("could not delete the settings file " + settings + ": " + deleted.error().text());
        return false;
    }
    log_line("Deleted the settings file " + settings);
    (void)platform::delete_empty_folder(platform::parent_folder(settings));
    return true;
}

}  // namespace

int remove_agent_command(const AgentOptions& options) {
    const bool confirm_in_box = !options.quiet && platform::console_is_own();
    if (confirm_in_box)
        platform::hide_console_window();
    bool complete = stop_the_agent(options.port);
    complete = autostart_methods().remove() == 0 && complete;
    complete = remove_apps_entry() && complete;
    complete = remove_install_folder() && complete;
    complete = remove_settings_file() && complete;
    log_line(complete ? "Tavrel Print Agent was removed."
                      : "Tavrel Print Agent was NOT removed completely (see above).");
    if (options.log_file) {
        // As with --purge: either may never have been written.
        (void)platform::delete_file(*options.log_file);
        (void)platform::delete_file(rotated_log_path(*options.log_file));
    }
    if (confirm_in_box)
        platform::show_information_box(DISPLAY_NAME, complete ? REMOVED_TEXT : NOT_REMOVED_TEXT);
    return complete ? 0 : 1;
}

void delete_removal_leftovers() {
    for (const auto& folder : parking_folders())
        platform::delete_parked_executables(folder);
}

}  // namespace tavrel
