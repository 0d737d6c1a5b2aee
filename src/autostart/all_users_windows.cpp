// Auto-start for every user on Windows: one logon task for the Users group, which starts the
// copy in Program Files in each user's session at that user's logon.
#include <algorithm>

#include "autostart/autostart.h"
#include "autostart/autostart_command.h"
#include "autostart/scheduled_task.h"
#include "autostart/task_definition.h"
#include "event_log/event_log.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace tavrel {
namespace {

std::string program_files_copy() {
    const std::string program_files =
        platform::environment_variable("ProgramFiles").value_or("C:\\Program Files");
    return platform::join_path(platform::join_path(program_files, "Tavrel"), "print-agent.exe");
}

int install_all_users_task(const std::string& executable,
                           const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{executable};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    if (const auto unsafe = first_unsafe_text(texts)) {
        log_line("could not install auto-start for all users: " + text_description(texts, *unsafe) +
                 " holds a line break or another control character, which cannot be written "
                 "safely into the Scheduled Task.");
        return 1;
    }
    if (const auto percent = first_text_with_percent(texts)) {
        log_line(
            "could not install auto-start for all users: " + text_description(texts, *percent) +
            " holds a \"%\", which Windows would expand like %NAME% in the Scheduled Task, "
            "so the agent would not get it as written.");
        return 1;
    }
    // The task runs the windowless starter beside the program, as every auto-start does.
    if (std::ranges::find(arguments, "--hidden") != arguments.end()) {
        if (const auto placed = place_windowless_starter(executable); !placed)
            log_line(placed.error() +
                     " \u2014 the task runs the agent itself, which may show a console window at "
                     "logon");
    }
    // Beside the program, in a folder only administrators may change: the definition handed to
    // the tool cannot be swapped by anyone else on the way.
    const std::string definition =
        platform::join_path(platform::parent_folder(executable), "print-agent-task.xml");
    if (auto registered = register_all_users_task(executable, arguments, definition); !registered) {
        log_line("could not register the Scheduled Task \"" + std::string(ALL_USERS_TASK_NAME) +
                 "\": " + registered.error());
        return 1;
    }
    log_line("Scheduled Task \"" + std::string(ALL_USERS_TASK_NAME) +
             "\" registered \u2014 it starts the agent in every user's session at that user's "
             "logon (group " +
             std::string(USERS_GROUP_SID) + ", Users).");
    return 0;
}

int remove_all_users_task() {
    if (!all_users_task_command()) {
        log_line("No Scheduled Task named \"" + std::string(ALL_USERS_TASK_NAME) +
                 "\" is registered.");
        return 0;
    }
    if (auto removed = remove_task(ALL_USERS_TASK_NAME); !removed) {
        log_line("could not remove the Scheduled Task \"" + std::string(ALL_USERS_TASK_NAME) +
                 "\": " + removed.error());
        return 1;
    }
    log_line("Scheduled Task \"" + std::string(ALL_USERS_TASK_NAME) + "\" removed.");
    return 0;
}

AutostartReport all_users_task_report() {
    AutostartReport report;
    if (const auto command = all_users_task_command()) {
        report.lines = "  All users: Scheduled Task \"" + std::string(ALL_USERS_TASK_NAME) +
                       "\" starts " + *command + " at every user's logon\n";
        report.in_place = true;
    }
    return report;
}

constexpr AllUsersAutostart WINDOWS_ALL_USERS{
    .rights_refusal =
        "--all-users changes what every user of this computer starts and needs administrator "
        "rights: run it from an ELEVATED prompt (Run as administrator). --install alone sets up "
        "auto-start for your own logon without them.",
    .listed_in_apps = true,
    .program_file = program_files_copy,
    .install = install_all_users_task,
    .remove = remove_all_users_task,
    .report = all_users_task_report,
    // The copy in Program Files is there from the install to the removal (which moves a copy in
    // use aside).
    .installed_now = [] { return platform::file_exists(program_files_copy()); },
};

}  // namespace

const AllUsersAutostart& windows_all_users() {
    return WINDOWS_ALL_USERS;
}

}  // namespace tavrel
