#include "lifecycle/all_users_install.h"

#include <string_view>

#include "agent_constants.h"
#include "autostart/autostart.h"
#include "autostart/autostart_command.h"
#include "autostart/locations.h"
#include "event_log/event_log.h"
#include "lifecycle/apps_entry.h"
#include "lifecycle/install_command.h"
#include "platform/administrator.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/self_removal.h"

namespace tavrel {
namespace {

const AllUsersAutostart& machine_autostart() {
    return autostart_methods().all_users();
}

// From Settings > Apps (a console of its own, which closes with the program) the outcome is
// shown in a box, as --remove does; from a prompt, or with --quiet, the lines are enough.
struct Outcome {
    bool in_box = false;
    void show(std::string_view text) const {
        if (in_box)
            platform::show_information_box(DISPLAY_NAME, std::string(text));
    }
};

Outcome outcome_for(const AgentOptions& options) {
    const bool in_box = !options.quiet && platform::console_is_own();
    if (in_box)
        platform::hide_console_window();
    return Outcome{in_box};
}

// The machine-wide copy of the running program; false (with the reason logged) when it cannot
// be made.
bool place_machine_copy(const std::string& target) {
    const std::string source = current_agent_path();
    const std::string folder = platform::parent_folder(target);
    if (auto created = platform::create_folders(folder); !created) {
        log_line("could not create " + folder + ": " + created.error().text());
        return false;
    }
    if (same_path(source, target)) {
        log_line("program: already in place: " + target);
        return true;
    }
    platform::delete_parked_executables(folder);
    auto copied = platform::copy_file_replacing(source, target);
    if (!copied) {
        // Agents in users' sessions run the installed copy (Windows keeps its file): it moves
        // aside, to be deleted at the next restart, and the new one takes its place. Those agents
        // run the old program until their users log on again.
        if (auto aside = platform::delete_program_now_or_at_restart(target); aside && *aside) {
            log_line(
                "the installed program is in use by a running agent: it is replaced, and "
                "the old file is deleted at the next restart");
            copied = platform::copy_file_replacing(source, target);
        }
    }
    if (!copied) {
        log_line("could not copy " + source + " -> " + target + ": " + copied.error().text());
        return false;
    }
    platform::remove_download_mark(target);  // an installed program, no longer a download
    log_line("program: copied to " + target);
    return true;
}

// Deletes one program file of the machine-wide copy (the agent, its windowless starter), or has
// it deleted at the restart; false when it stays.
bool remove_program_file(const std::string& file) {
    if (!platform::file_exists(file))
        return true;
    const auto deleted = platform::delete_program_now_or_at_restart(file);
    if (!deleted) {
        log_line("could not delete " + file + ": " + deleted.error());
        return false;
    }
    if (*deleted) {
        log_line(file +
                 " is in use by an agent in a user's session: it was moved aside and is "
                 "deleted at the next restart");
    } else {
        log_line("Deleted " + file);
    }
    return true;
}

bool remove_machine_copy(const std::string& file) {
    bool complete = true;
    if (const auto starter = windowless_starter_file(file))
        complete = remove_program_file(*starter);
    complete = remove_program_file(file) && complete;
    const std::string folder = platform::parent_folder(file);
    if (platform::file_exists(folder)) {
        const auto deleted = platform::delete_folder_now_or_at_restart(folder);
        if (!deleted) {
            log_line("could not delete the folder " + folder + ": " + deleted.error());
            complete = false;
        } else if (*deleted) {
            log_line("The folder " + folder + " is deleted at the next restart.");
        } else {
            log_line("Deleted the folder " + folder);
        }
    }
    return complete;
}

}  // namespace

std::vector<std::string> all_users_autostart_arguments(const AgentOptions& options) {
    // Every user's agent runs with the settings of this install, which no user's own settings
    // file holds: they stay on the command line.
    const std::vector<std::string> own = settings_arguments(options);
    std::vector<std::string> arguments;
    if (!options.visible)
        arguments.emplace_back("--hidden");
    for (std::size_t i = 0; i < own.size(); ++i) {
        if (own[i] == "--log" && i + 1 < own.size()) {
            ++i;
            continue;
        }
        arguments.push_back(own[i]);
    }
    arguments.emplace_back("--installed");
    arguments.emplace_back("--all-users");
    return arguments;
}

int install_for_all_users_command(const AgentOptions& options) {
    const Outcome outcome = outcome_for(options);
    const AllUsersAutostart& machine = machine_autostart();
    if (!platform::has_administrator_rights()) {
        log_line(std::string(machine.rights_refusal));
        outcome.show(machine.rights_refusal);
        return 1;
    }
    log_line(std::string("installing \"") + DISPLAY_NAME + "\" for every user of this computer");
    const std::string target = machine.program_file();
    if (!place_machine_copy(target)) {
        outcome.show("Tavrel Print Agent could not be installed for all users (see the log).");
        return 1;
    }
    const int status = machine.install(target, all_users_autostart_arguments(options));
    if (status == 0 && machine.listed_in_apps) {
        if (auto listed = register_in_machine_apps(target); !listed) {
            log_line("could not add the agent to Settings > Apps: " + listed.error());
        } else {
            log_line("listed in Settings > Apps as \"" + std::string(ALL_USERS_APPS_DISPLAY_NAME) +
                     "\" (remove it there, or with --remove --all-users)");
        }
    }
    if (status == 0) {
        log_line(
            "every user's agent starts at that user's next logon; where a user's own "
            "auto-start starts one too, the second sees the first and ends: one agent per "
            "session");
    }
    outcome.show(status == 0 ? "Tavrel Print Agent is installed for every user of this "
                               "computer.\n\nIt starts at each user's next logon."
                             : "Tavrel Print Agent could not be installed for all users (see "
                               "the log).");
    return status;
}

int remove_for_all_users_command(const AgentOptions& options) {
    const Outcome outcome = outcome_for(options);
    const AllUsersAutostart& machine = machine_autostart();
    if (!platform::has_administrator_rights()) {
        log_line(std::string(machine.rights_refusal));
        outcome.show(machine.rights_refusal);
        return 1;
    }
    bool complete = machine.remove() == 0;
    if (machine.listed_in_apps) {
        const auto listed = registered_in_machine_apps();
        if (listed && *listed) {
            if (auto removed = unregister_from_machine_apps(); !removed) {
                log_line("could not remove the entry in Settings > Apps: " + removed.error());
                complete = false;
            } else {
                log_line("Removed the entry \"" + std::string(ALL_USERS_APPS_DISPLAY_NAME) +
                         "\" in Settings > Apps.");
            }
        }
    }
    complete = remove_machine_copy(machine.program_file()) && complete;
    log_line(
        "Agents running in users' sessions keep running until those users log off (or stop "
        "them with --stop); users' own auto-starts are left as they are.");
    log_line(complete ? "Tavrel Print Agent was removed for all users."
                      : "Tavrel Print Agent was NOT removed completely for all users (see above).");
    outcome.show(complete ? "Tavrel Print Agent has been removed for all users of this computer."
                          : "Tavrel Print Agent could not be removed completely for all users.");
    return complete ? 0 : 1;
}

}  // namespace tavrel
