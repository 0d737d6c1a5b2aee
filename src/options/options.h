#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "agent_constants.h"

namespace tavrel {

// Every setting of one run; built once at start and read-only afterwards.
struct AgentOptions {
    std::string token;
    std::vector<std::string> extra_origins;
    std::optional<std::string> log_file;
    std::optional<std::string> journal_file;  // where printed job ids are kept across restarts
    std::uint64_t log_max_bytes = DEFAULT_LOG_MAX_BYTES;
    std::uint16_t port = DEFAULT_PORT;
    // How many ports from `port` on the agents of a machine's sessions share.
    std::uint16_t port_count = DEFAULT_PORT_COUNT;
    bool quiet = false;
    bool hidden = false;
    bool installed = false;
    bool install = false;
    bool uninstall = false;
    bool status = false;
    bool stop = false;
    bool remove = false;
    bool setup = false;  // the one-click install from a command line (with --quiet: silent)
    bool purge = false;
    bool startup_folder = false;
    bool no_fallback = false;
    bool list_printers = false;
    bool help = false;
    bool version = false;
    bool visible = false;
    // Run the agent under a supervisor that restarts it after a crash (the Run entry's start).
    bool supervise = false;
    // With --install and --remove: for every user of the machine. In an agent's arguments: started
    // by that auto-start, so it logs into the user's own folder.
    bool all_users = false;
    // The settings the command line or the environment gave: those win over the user's settings
    // file, which fills in the rest (also when the file changes while the agent runs).
    struct Given {
        bool port = false;
        bool port_count = false;
        bool token = false;
        bool origins = false;
        bool log_file = false;
        bool log_max_bytes = false;
        bool journal_file = false;
    } given{};
    // The settings the machine's policy set: they win over everything, and are shown with
    // "(policy)" next to them.
    Given from_policy{};
};

// Looks up an environment variable; none when it is unset or not valid Unicode.
using EnvironmentLookup = std::function<std::optional<std::string>(const char* name)>;

// Never fails: unknown arguments, missing values and bad numbers leave the setting as it was.
AgentOptions parse_options(const std::vector<std::string>& arguments,
                           const EnvironmentLookup& environment);

// The rules a setting's text must meet, wherever it comes from (the command line, the
// environment, a settings file); none when it does not.
std::optional<std::uint16_t> port_setting(std::string_view text);           // 1 to 65535
std::optional<std::uint16_t> port_count_setting(std::string_view text);     // 1 to MAX_PORT_COUNT
std::optional<std::uint64_t> log_max_bytes_setting(std::string_view text);  // not 0
// A file path: trimmed of white space, not empty.
std::optional<std::string> path_setting(std::string_view text);
// A comma-separated list of origins: each trimmed, empty pieces dropped.
std::vector<std::string> origins_setting(std::string_view text);

// The help text, without the final line break that the caller adds.
const std::string& help_text();

}  // namespace tavrel
