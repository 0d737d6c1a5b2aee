// Auto-start on Windows: the logon task where the task scheduler takes it, else the
// Startup-folder launcher, else (no script host) the Run key.
#include <algorithm>
#include <optional>

#include "autostart/autostart.h"
#include "autostart/autostart_command.h"
#include "autostart/launcher.h"
#include "autostart/locations.h"
#include "autostart/run_key.h"
#include "autostart/scheduled_task.h"
#include "autostart/start_now.h"
#include "autostart/task_definition.h"
#include "event_log/event_log.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tavrel {
namespace {

std::optional<std::string> unsafe_for_task_or_script(const std::string& executable,
                                                     const std::vector<std::string>& arguments) {
    std::vector<std::string> texts{executable};
    texts.insert(texts.end(), arguments.begin(), arguments.end());
    if (const auto unsafe = first_unsafe_text(texts)) {
        return text_description(texts, *unsafe) +
               " holds a line break or another control character, which cannot be written "
               "safely into the Scheduled Task or the launcher script";
    }
    if (const auto percent = first_text_with_percent(texts)) {
        return text_description(texts, *percent) +
               " holds a \"%\", which Windows would expand like %NAME% in the Scheduled Task or "
               "the launcher script, so the agent would not get it as written";
    }
    return std::nullopt;
}

int install_launcher(const std::string& executable, const std::vector<std::string>& arguments) {
    // A script that no script host runs would start nothing at logon.
    if (!platform::script_host_available()) {
        log_line(
            "Windows Script Host (VBScript) is not available here — using the Run key "
            "instead of a Startup-folder script.");
    }
    const auto written = platform::script_host_available() ? write_launcher(executable, arguments)
                                                           : write_run_entry(executable, arguments);
    if (!written) {
        log_line("could not install auto-start: " + written.error());
        return 1;
    }
    log_line("auto-start installed (no admin rights needed): " + *written);
    log_line("the agent will now start at every logon");
    log_line("");
    log_line("A Scheduled Task is more robust (auto-restart, unlimited runtime). If you");
    log_line("have administrator rights, run the same --install from an elevated prompt.");
    return 0;
}

// Earlier versions named the task of every user alike; this user's such task would start a
// second agent at logon next to the new one.
void replace_old_name_task() {
    if (!old_name_task()) {
        return;
    }
    const std::string old = std::string("\"") + TASK_NAME + "\"";
    if (const auto removed = remove_task(TASK_NAME); !removed) {
        log_line("could not remove the earlier Scheduled Task " + old + ": " + removed.error());
        return;
    }
    log_line("Removed the earlier Scheduled Task " + old + ", which it replaces.");
}

// The starter beside `executable`, for an agent that runs hidden; a starter that cannot be
// written leaves the auto-start running the agent itself, which still starts at logon.
void place_starter_for(const std::string& executable, const std::vector<std::string>& arguments) {
    if (std::ranges::find(arguments, "--hidden") == arguments.end())
        return;
    if (const auto placed = place_windowless_starter(executable); !placed)
        log_line(placed.error() +
                 " \u2014 auto-start runs the agent itself, which may show a console window at "
                 "logon");
}

int install_windows(const std::string& executable, const std::vector<std::string>& arguments,
                    const AutostartChoices& choices) {
    if (const auto reason = unsafe_for_task_or_script(executable, arguments)) {
        log_line("could not install auto-start: " + *reason + ".");
        return 1;
    }
    // Each method then runs the command autostart_command() gives.
    place_starter_for(executable, arguments);
    if (!choices.no_rights_method) {
        const auto registered = register_task(executable, arguments);
        if (registered) {
            log_line("Scheduled Task \"" + *registered +
                     "\" registered \u2014 the agent will start at logon.");
            log_line("start it now without rebooting:  schtasks /Run /TN \"" + *registered + "\"");
            replace_old_name_task();
            return 0;
        }
        if (choices.no_fallback) {
            log_line("could not register the Scheduled Task: " + registered.error());
            log_line("Run it from an ELEVATED prompt (Run as administrator) to use a task.");
            return 1;
        }
        log_line("Scheduled Task registration was refused (" + registered.error() + ").");
        log_line("Falling back to the Startup folder, which needs no admin rights...");
    }
    return install_launcher(executable, arguments);
}

// The starters of this copy and of the installed copy: nothing runs them once auto-start is gone.
void remove_starters() {
    std::vector<std::string> agents{current_agent_path()};
    if (!runs_program(agents.front(), installed_agent_file()))
        agents.push_back(installed_agent_file());
    for (const std::string& agent : agents) {
        if (const auto removed = remove_windowless_starter(agent); !removed)
            log_line(removed.error() + " \u2014 remove it manually.");
        else if (*removed)
            log_line("Removed the windowless starter: " + **removed);
    }
}

int remove_windows() {
    remove_starters();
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
    const std::vector<UserTask> tasks = user_tasks();
    for (const UserTask& task : tasks) {
        if (const auto removed = remove_task(task.name); !removed) {
            log_line("could not remove the Scheduled Task: " + removed.error());
            log_line("Run it from an ELEVATED prompt (Run as administrator).");
            return 1;
        }
        log_line("Scheduled Task \"" + task.name + "\" removed.");
    }
    if (tasks.empty()) {
        log_line("No Scheduled Task named \"" + current_task_name() + "\" is registered.");
        if (!had_launcher && !had_run_entry) {
            log_line("Nothing was installed \u2014 nothing to undo.");
        }
    }
    return 0;
}

AutostartReport windows_report() {
    AutostartReport report;
    for (const UserTask& task : user_tasks()) {
        if (task.runs_this_copy) {
            report.lines += "  Scheduled Task: registered (\"" + task.name + "\")\n";
            report.in_place = true;
        } else {
            // Registered, yet at logon it starts another program file (an older copy, a copy
            // elsewhere): not auto-start of this copy, and --install from here points it here.
            report.lines += "  Scheduled Task: \"" + task.name +
                            "\" starts another copy of the agent, not this one: " + task.command +
                            "\n";
        }
    }
    if (launcher_exists()) {
        report.lines += "  Startup folder: installed (" + launcher_file().value_or("") + ")\n";
        report.in_place = true;
    }
    if (run_entry_exists()) {
        report.lines += "  Run key: registered (" + run_entry_location() + ")\n";
        report.in_place = true;
    }
    return report;
}

bool windows_in_place_now() {
    return launcher_exists() || run_entry_exists();
}

bool windows_registered() {
    // The file checks are cheap; the task query runs a program, so only without them.
    if (windows_in_place_now()) {
        return true;
    }
    for (const UserTask& task : user_tasks()) {
        if (task.runs_this_copy) {
            return true;
        }
    }
    return false;
}

std::string windows_start_command() {
    return "tavrel-print-agent.exe";
}

constexpr AutostartMethods WINDOWS_AUTOSTART{
    .program_file_name = "tavrel-print-agent.exe",
    .foreground_line =
        "running in the foreground \u2014 keep this console open while printing; "
        "double-click the exe once (no arguments) for a one-click background install.",
    .running_agent_note =
        "A currently running agent is NOT stopped by this \u2014 stop it from Task Manager.",
    .help =
        {"Usage: tavrel-print-agent.exe [options]\n",
         "      --list-printers       List printers installed in Windows, then exit\n",
         "                            job-ids-<port>.journal in %LOCALAPPDATA%\\Tavrel)\n",
         "      --hidden              Hide the console window (used by auto-start)\n",
         "Starting automatically at logon (Windows):\n",
         "      --setup               The one-click install that a double click runs (its\n"
         "                            silent form for deployment tools: see the README,\n"
         "                            \"Deploying to many tills\")\n",
         "      --visible             With --install: keep a console window (see the README,\n"
         "                            \"Antivirus and security tools\")\n",
         "      --startup-folder      Force the Startup-folder method (never needs admin)\n",
         "      --no-fallback         With --install: fail instead of falling back to Startup\n",
         "      --remove              Remove everything the one-click install made: stop the\n"
         "                            agent, auto-start, log, install folder, Settings > Apps\n",
         "--install registers a Scheduled Task for your own logon (no administrator rights\n"
         "needed) and falls back to your Startup folder when Windows refuses it.\n",
         "      --all-users           With --install or --remove: for every user of this\n"
         "                            computer (Program Files, one logon task for all users;\n"
         "                            needs an elevated prompt)\n"},
    .install = install_windows,
    .remove = remove_windows,
    .report = windows_report,
    .in_place_now = windows_in_place_now,
    .registered = windows_registered,
    .start_command = windows_start_command,
    .start_now = start_windows_agent_now,
    .all_users = windows_all_users,
};

}  // namespace

const AutostartMethods& windows_autostart() {
    return WINDOWS_AUTOSTART;
}

}  // namespace tavrel
