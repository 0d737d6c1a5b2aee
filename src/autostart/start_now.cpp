#include "autostart/start_now.h"

#include <utility>

#include "autostart/autostart_command.h"
#include "autostart/launcher.h"
#include "autostart/locations.h"
#include "autostart/run_key.h"
#include "autostart/scheduled_task.h"
#include "autostart/schtasks.h"
#include "autostart/task_definition.h"
#include "event_log/event_log.h"
#include "platform/process.h"

namespace tavrel {
namespace {

// A program and its arguments, as a method of auto-start runs them at logon.
struct LogonCommand {
    std::string program;
    std::vector<std::string> arguments;
    std::string how;  // for the log: "the way the Startup-folder launcher starts it"
};

// What the logon start runs when it is not the task: the launcher script as Windows runs a
// script from the Startup folder (its script host, with the script's path), the Run value's
// command, or, with neither, the agent itself. A launcher that no script host can run (an
// install without one writes the Run value instead) would start nothing.
LogonCommand windows_logon_command(const std::string& executable,
                                   const std::vector<std::string>& arguments) {
    if (launcher_exists() && platform::script_host_available()) {
        if (const auto host = platform::system_tool("wscript")) {
            return {
                *host, {launcher_file().value_or("")}, "the way its Startup-folder launcher does"};
        }
    }
    if (run_entry_exists()) {
        AutostartCommand command = autostart_command(executable, arguments);
        return {std::move(command.program), std::move(command.arguments),
                "the way its Run value does"};
    }
    return {executable, arguments, "directly"};
}

std::expected<std::string, std::string> start_apart(const LogonCommand& command) {
    const auto started = platform::start_detached(command.program, command.arguments);
    if (!started) {
        return std::unexpected(started.error());
    }
    if (started->inside_starters_job) {
        return "started " + command.how +
               ", inside the job object this program runs in, which lets no program leave it: "
               "ending that job ends the agent too, until the next logon starts it again";
    }
    return "started " + command.how + ", apart from this program";
}

}  // namespace

std::expected<std::string, std::string> start_windows_agent_now(
    const std::string& executable, const std::vector<std::string>& arguments) {
    // `schtasks /Run /TN name` runs a registered task at once, whatever its triggers say
    // (learn.microsoft.com/windows-server/administration/windows-commands/schtasks-run). The Task
    // Scheduler service then starts the task's program itself: it never runs in this program's
    // job object nor holds its handles, and the task's settings apply to it as after a logon. A
    // task that starts another copy is not this install's.
    for (const UserTask& task : user_tasks()) {
        if (!starts_agent(task.command, executable)) {
            continue;
        }
        const auto run = run_schtasks({"/Run", "/TN", task.name});
        if (run && run->exit_code == 0) {
            return "started through its Scheduled Task \"" + task.name + "\"";
        }
        // The Task Scheduler may refuse: a disabled task fails with SCHED_E_TASK_DISABLED
        // (IRegisteredTask::Run, learn.microsoft.com), a stopped service or a policy likewise.
        // The agent is started all the same, so that printing works now.
        log_line("the Scheduled Task \"" + task.name + "\" could not be started now (" +
                 (run ? schtasks_failure_text(*run) : run.error()) + ")");
        break;
    }
    return start_apart(windows_logon_command(executable, arguments));
}

}  // namespace tavrel
