#include "lifecycle/one_click_install.h"

#include <chrono>
#include <optional>
#include <string>

#include "agent_constants.h"
#include "autostart/locations.h"
#include "event_log/event_log.h"
#include "lifecycle/apps_entry.h"
#include "lifecycle/install_command.h"
#include "lifecycle/upgrade.h"
#include "platform/console.h"
#include "platform/desktop.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/thread.h"
#include "platform/timed_connect.h"
#include "session/health_probe.h"
#include "session/session_port.h"

namespace tavrel {
namespace {

constexpr auto ANSWER_CHECK_LIMIT = std::chrono::milliseconds(300);

constexpr auto SESSION_AGENT_WAIT_LIMIT = std::chrono::seconds(5);
constexpr unsigned SESSION_AGENT_POLL_MS = 200;

}  // namespace

std::string one_click_success_text(std::uint16_t port, const std::string& executable) {
    const std::string address = "http://127.0.0.1:" + std::to_string(port) + "/";
    return "Print agent installed successfully.\n\nIt is now running in the background and will "
           "start automatically at every logon (no console window).\n\nStatus page:  " +
           address + "\nHealth check: " + address + "health\n\nRun  \"" + executable +
           "\" --status  any time to check it.";
}

std::string one_click_failure_text(const std::string& executable) {
    return "The print agent could not finish setting up auto-start.\n\nOpen Command Prompt and "
           "run:\n\"" +
           executable + "\" --status\nfor the exact error and next step.";
}

namespace {

// An upgrade that worked, but whose old agent cut off prints that were going out when it stopped.
constexpr std::string_view PRINTS_CUT_TEXT =
    "The print agent was updated and is running again.\n\nA receipt that was printing while the "
    "old agent stopped was cut off: check the printer, and print that receipt again if it is "
    "missing or incomplete.";

// This session's agent among the ports from `configured`, asked again until it answers or
// `limit` has passed: an agent started a moment ago may not listen yet.
SessionAgentSearch wait_for_session_agent(std::uint16_t configured, std::uint16_t port_count,
                                          std::chrono::seconds limit) {
    const auto give_up = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto found = find_session_agent(configured, probe_health, port_count);
        if (found.answer || std::chrono::steady_clock::now() >= give_up)
            return found;
        platform::sleep_milliseconds(SESSION_AGENT_POLL_MS);
    }
}

// The port this session's agent answers on, for the success box: the configured one, or one after
// it when another session's agent holds it.
std::uint16_t session_agent_port(std::uint16_t configured, std::uint16_t port_count) {
    return wait_for_session_agent(configured, port_count, SESSION_AGENT_WAIT_LIMIT).port;
}

// How long --setup --quiet waits for the agent it started (or upgraded) to answer.
constexpr auto SETUP_ANSWER_LIMIT = std::chrono::seconds(10);

// --setup --quiet tells each step on standard output (and in the log), for a deployment tool
// that reads no message box; the double click shows only its box.
struct SetupSteps {
    bool print = false;
    void say(const std::string& line) const {
        if (!print)
            return;
        log_line(line);
        platform::write_stdout(line + "\n");
    }
};

// The verdict of --setup --quiet: 0 only when this session's agent answers /health.
int setup_verdict(const AgentOptions& options, const SetupSteps& steps) {
    const auto found = wait_for_session_agent(options.port, options.port_count, SETUP_ANSWER_LIMIT);
    if (found.answer) {
        steps.say("ready: the agent answers on http://127.0.0.1:" + std::to_string(found.port) +
                  "/health");
        return 0;
    }
    steps.say("NOT ready: no agent answers on http://127.0.0.1:" + std::to_string(options.port) +
              "/health within " + std::to_string(SETUP_ANSWER_LIMIT.count()) + " s (see " +
              options.log_file.value_or(default_log_file()) + ")");
    return 1;
}

// The same file double-clicked again must change nothing, even though the copy is in use.
bool same_contents(const std::string& a, const std::string& b) {
    const auto left = platform::read_whole_file(a);
    const auto right = left ? platform::read_whole_file(b) : std::nullopt;
    return left && right && *left == *right;
}

}  // namespace

namespace {

int one_click_steps(const AgentOptions& options, const SetupSteps& steps) {
    const std::string target = installed_agent_file();
    const std::string source = current_agent_path();
    std::optional<std::string> executable;
    std::string reason;
    const std::string folder = platform::parent_folder(target);
    delete_set_aside_copy(target);
    if (auto created = platform::create_folders(folder); !created) {
        reason = "could not create " + folder + ": " + created.error().text();
    } else if (same_path(source, target) || same_contents(source, target)) {
        executable = target;
        steps.say("copy: already installed: " + target);
    } else if (auto copied = platform::copy_file_replacing(source, target); !copied) {
        // The installed copy is in use: the agent it runs is replaced, or nothing changes.
        // Only this user's own agent runs the file in this user's folder. Something accepting on
        // the port is enough: a frozen agent still accepts but no longer answers, and must not
        // make auto-start point at the download.
        if (platform::connect_to_loopback_within(options.port, ANSWER_CHECK_LIMIT)) {
            const int status = upgrade_running_agent(options, source, target);
            if (steps.print) {
                steps.say(status == 0 ? "upgrade: the running agent was replaced by " + target
                          : status == UPGRADED_WITH_PRINTS_CUT
                              ? "upgrade: the running agent was replaced; it cut off a print "
                                "on its way out (see the log)"
                              : "upgrade: FAILED, the old agent keeps running (see the log)");
                // A failed upgrade leaves the old agent answering: still not set up.
                const int verdict = setup_verdict(options, steps);
                return status == 0 || status == UPGRADED_WITH_PRINTS_CUT ? verdict : 1;
            }
            platform::show_information_box(
                DISPLAY_NAME,
                status == 0 ? one_click_success_text(
                                  session_agent_port(options.port, options.port_count), target)
                : status == UPGRADED_WITH_PRINTS_CUT ? std::string(PRINTS_CUT_TEXT)
                                                     : one_click_failure_text(target));
            return status == 0 ? 0 : 1;
        }
        reason = "could not copy " + source + " -> " + target + ": " + copied.error().text();
    } else {
        platform::remove_download_mark(target);  // the copy is ours now, not a download
        executable = target;
        steps.say("copy: copied to " + target);
    }
    if (!executable) {
        steps.say("copy: FAILED (" + reason + "); the downloaded file is used");
        log_line("could not copy the agent into its install folder: " + reason);
        log_line("falling back to the downloaded file location");
        executable = source;
    }
    const int status = install_command(options, executable);
    steps.say(status == 0 ? "auto-start: set up for " + *executable
                          : "auto-start: FAILED (see the log)");
    if (steps.print && same_path(*executable, target)) {
        const auto listed = registered_in_apps();
        steps.say(listed && *listed
                      ? "Apps entry: listed as \"" + std::string(APPS_DISPLAY_NAME) + "\""
                      : "Apps entry: NOT listed (see the log)");
    }
    // Started even when auto-start failed, so that printing works now. On a terminal server
    // another user's agent may answer on the port: only this session's own agent counts.
    if (!find_session_agent(options.port, probe_health, options.port_count).answer) {
        const auto started = start_agent_as_at_logon(*executable, autostart_arguments(options));
        steps.say(started ? "start: started " + *executable : "start: FAILED: " + started.error());
    } else {
        steps.say("start: an agent already answers on the port; it keeps running");
    }
    if (steps.print)
        return setup_verdict(options, steps);
    platform::show_information_box(
        DISPLAY_NAME, status == 0
                          ? one_click_success_text(
                                session_agent_port(options.port, options.port_count), *executable)
                          : one_click_failure_text(*executable));
    return status;
}

}  // namespace

int one_click_install(const AgentOptions& options) {
    return one_click_steps(options, SetupSteps{.print = false});
}

int quiet_setup(const AgentOptions& options) {
    return one_click_steps(options, SetupSteps{.print = true});
}

}  // namespace tavrel
