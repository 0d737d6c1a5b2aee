#include "main/dispatch.h"

#include "agent_constants.h"
#include "autostart/locations.h"
#include "autostart/supervisor.h"
#include "event_log/event_log.h"
#include "lifecycle/all_users_install.h"
#include "lifecycle/install_command.h"
#include "lifecycle/one_click_install.h"
#include "lifecycle/remove_command.h"
#include "lifecycle/status_command.h"
#include "lifecycle/stop_command.h"
#include "lifecycle/uninstall_command.h"
#include "main/agent_run.h"
#include "options/options.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/environment.h"
#include "printing/printer_enumeration.h"
#include "settings/start_settings.h"

namespace tavrel {
namespace {

std::string version_text() {
    return std::string(PROGRAM_NAME) + " " + VERSION +
           "\n"
           "Tavrel POS print agent - silent receipt printing from any browser\n"
           "Copyright (C) 2026 Tavrel. All rights reserved.\n"
           "Listens on 127.0.0.1 only. Never requests administrator rights.\n";
}

int list_printers() {
    const auto printers = enumerate_printers();
    if (!printers) {
        platform::write_stdout(printers.error() + "\n");
        return 1;
    }
    if (printers->empty()) {
        platform::write_stdout(std::string(no_printers_text()) + "\n");
        return 0;
    }
    std::string text =
        "Printers installed on this machine (" + std::to_string(printers->size()) + "):\n";
    for (const auto& name : *printers) {
        text += "  - " + name + "\n";
    }
    platform::write_stdout(text);
    return 0;
}

}  // namespace

int run_program(const std::vector<std::string>& arguments) {
    platform::prepare_console();
    AgentOptions options = parse_options(arguments, platform::environment_variable);
    if (options.help) {
        platform::write_stdout(help_text() + "\n");
        return 0;
    }
    if (options.version) {
        platform::write_stdout(version_text());
        return 0;
    }
    // The user's settings file fills in what the command line and the environment left open;
    // the machine's policy wins over everything.
    StartSettings start = apply_start_settings(options);
    const std::optional<std::string>& settings_problem = start.problem;
    if (options.hidden) {
        platform::detach_from_own_console();
        set_log_quiet();
    } else if (options.quiet) {
        set_log_quiet();
    }
    // The file's log is the agent's and its supervisor's: a command (--status, --uninstall, ...)
    // writes to a log file only when its own command line or environment names one.
    const bool runs_agent = !options.install && !options.uninstall && !options.status &&
                            !options.stop && !options.remove && !options.list_printers &&
                            !options.setup &&
                            !(arguments.empty() && platform::started_without_arguments_installs());
    if (options.log_file && (runs_agent || options.given.log_file)) {
        configure_event_log(options.log_file, options.log_max_bytes);
    } else if (options.installed &&
               ((options.all_users && !options.install && !options.remove) || settings_problem)) {
        // The all-users auto-start names no log: each user's agent writes its own. An
        // auto-started agent that cannot read its settings, which name its log, says why in the
        // default log, where --status shows it.
        configure_event_log(default_log_file(), options.log_max_bytes);
    }
    // An agent without the file's token would let in every page the file keeps out, and an
    // install would overwrite what an administrator wrote: both stop until the file is mended.
    // Every other mode goes on without it.
    const auto settings_stop = [&start]() {
        log_line(*start.problem +
                 " \u2014 nothing was started or changed: " + std::string(start.mend));
        flush_event_log();
        return 1;
    };
    const bool goes_on_without_file =
        !options.install && !options.setup &&
        (options.uninstall || options.status || options.stop || options.remove ||
         options.list_printers || options.supervise);
    if (settings_problem && goes_on_without_file)
        log_line(*settings_problem + " \u2014 its settings are left out");
    // On Windows a start without arguments (a double click on the downloaded file) is the
    // one-click install; elsewhere it runs the agent in the foreground, below.
    if (arguments.empty() && platform::started_without_arguments_installs()) {
        platform::detach_from_own_console();
        set_log_quiet();
        configure_event_log(default_log_file(), options.log_max_bytes);
        if (settings_problem)
            return settings_stop();
        delete_removal_leftovers();
        return one_click_install(options);
    }
    // The one-click install asked for by name: a deployment tool's silent form with --quiet.
    if (options.setup) {
        if (!platform::started_without_arguments_installs()) {
            platform::write_stdout(
                "--setup is the Windows one-click install; use --install here.\n");
            return 1;
        }
        if (!options.given.log_file)
            configure_event_log(default_log_file(), options.log_max_bytes);
        set_log_quiet();
        if (settings_problem)
            return settings_stop();
        if (options.quiet)
            return quiet_setup(options);
        platform::detach_from_own_console();
        return one_click_install(options);
    }
    if (options.supervise) {
        std::vector<std::string> agent_arguments;
        for (const auto& argument : arguments) {
            if (argument != "--supervise")
                agent_arguments.push_back(argument);
        }
        return supervise(agent_arguments);
    }
    if (options.install && options.all_users)
        return install_for_all_users_command(options);
    if (options.remove && options.all_users)
        return remove_for_all_users_command(options);
    if (options.install) {
        if (settings_problem)
            return settings_stop();
        delete_removal_leftovers();
        return install_command(options);
    }
    if (options.uninstall)
        return uninstall_command(options);
    if (options.status)
        return status_command(options);
    if (options.stop)
        return stop_agent_command(options);
    if (options.remove)
        return remove_agent_command(options);
    if (options.list_printers)
        return list_printers();
    if (settings_problem)
        return settings_stop();
    delete_removal_leftovers();
    return run_agent(options, std::move(start.source));
}

}  // namespace tavrel
