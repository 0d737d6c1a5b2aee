#include "lifecycle/upgrade.h"

#include <chrono>

#include "agent_constants.h"
#include "event_log/event_log.h"
#include "lifecycle/install_command.h"
#include "lifecycle/stop_command.h"
#include "platform/files.h"
#include "platform/process.h"
#include "platform/stop_events.h"
#include "platform/thread.h"
#include "session/health_probe.h"
#include "session/session_port.h"

namespace tavrel {
namespace {

constexpr auto NEW_AGENT_ANSWER_LIMIT = std::chrono::seconds(10);
constexpr unsigned ANSWER_POLL_MS = 200;

// On a terminal server this session's agent may answer on a port after the configured one.
bool answers_with_this_version(std::uint16_t port, std::uint16_t port_count) {
    const auto body = find_session_agent(port, probe_health, port_count).answer;
    return body && body->find(std::string("\"version\":\"") + VERSION + "\"") != std::string::npos;
}

bool wait_for_new_agent(std::uint16_t port, std::uint16_t port_count) {
    const auto give_up = std::chrono::steady_clock::now() + NEW_AGENT_ANSWER_LIMIT;
    while (!answers_with_this_version(port, port_count)) {
        if (std::chrono::steady_clock::now() >= give_up)
            return false;
        platform::sleep_milliseconds(ANSWER_POLL_MS);
    }
    return true;
}

// Puts the old copy back where auto-start expects it; the new file is not running, so it can go.
bool put_old_copy_back(const std::string& target, const std::string& aside) {
    if (platform::rename_replacing(aside, target))
        return true;
    log_line("could not put the old agent back: move " + aside + " to " + target + " by hand");
    return false;
}

int give_up(const std::string& why) {
    log_line("upgrade failed: " + why);
    return 1;
}

}  // namespace

std::string set_aside_file(const std::string& installed) {
    return installed + ".old";
}

void delete_set_aside_copy(const std::string& installed) {
    const std::string aside = set_aside_file(installed);
    if (platform::file_exists(aside))
        (void)platform::delete_file(aside);
}

int upgrade_running_agent(const AgentOptions& options, const std::string& source,
                          const std::string& target) {
    const std::string aside = set_aside_file(target);
    const std::string port = std::to_string(options.port);
    log_line("upgrading the running agent " + target + " with " + source);
    delete_set_aside_copy(target);
    // A running executable cannot be overwritten but may be renamed; its process keeps running.
    if (auto moved = platform::rename_replacing(target, aside); !moved)
        return give_up("could not move " + target + " aside to " + aside + ": " +
                       moved.error().text());
    if (auto copied = platform::copy_file_replacing(source, target); !copied) {
        put_old_copy_back(target, aside);
        return give_up("could not copy " + source + " -> " + target + ": " + copied.error().text());
    }
    // As after the first install's copy: the copy is ours, and a download mark would make Windows
    // ask "do you want to run this?" when auto-start starts it at the next logon.
    platform::remove_download_mark(target);
    if (install_command(options, target) != 0) {
        put_old_copy_back(target, aside);
        return give_up("auto-start could not be set up for " + target);
    }
    platform::StopProgress report;
    const auto stopped = platform::ask_agent_to_stop(options.port, STOP_WAIT_LIMIT, &report);
    if (!stopped || *stopped != platform::StopOutcome::stopped) {
        put_old_copy_back(target, aside);
        if (!stopped)
            return give_up("could not ask the running agent to stop: " + stopped.error());
        if (*stopped == platform::StopOutcome::still_running)
            return give_up("the running agent did not stop within " +
                           std::to_string(STOP_WAIT_LIMIT.count()) + " seconds; it keeps running");
        return give_up("the program answering on port " + port +
                       " cannot be asked to stop (an agent older than this one, or another "
                       "program); stop it from Task Manager and double-click again");
    }
    const auto arguments = autostart_arguments(options);
    const auto cut = prints_cut_line(report.prints_cut);
    if (start_agent_as_at_logon(target, arguments) &&
        wait_for_new_agent(options.port, options.port_count)) {
        delete_set_aside_copy(target);
        if (cut) {
            // Not a clean success: a receipt may be missing or cut short.
            log_line("upgraded: the new agent answers on port " + port +
                     ", but the old agent cut off prints while stopping");
            log_line(*cut);
            return UPGRADED_WITH_PRINTS_CUT;
        }
        log_line("upgraded: the new agent answers on port " + port);
        return 0;
    }
    if (cut)
        log_line(*cut);
    // The new agent does not answer: end it if it runs at all, and bring the old one back.
    (void)platform::ask_agent_to_stop(options.port, STOP_WAIT_LIMIT);
    if (put_old_copy_back(target, aside))
        (void)start_agent_as_at_logon(target, arguments);
    return give_up("the new agent did not answer on port " + port + " within " +
                   std::to_string(NEW_AGENT_ANSWER_LIMIT.count()) +
                   " seconds; the old agent was started again");
}

}  // namespace tavrel
