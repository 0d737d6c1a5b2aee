#pragma once

#include <expected>
#include <optional>
#include <string>

#include "options/options.h"
#include "settings/settings_file.h"

// The user's settings file: what the install keeps for the auto-started agent, read at every
// start. The command line and the environment win over it, key by key.
namespace tavrel {

inline constexpr const char* SETTINGS_FILE_NAME = "print-agent.conf";

// %LOCALAPPDATA%\Tavrel\print-agent.conf on Windows; $XDG_CONFIG_HOME/tavrel/print-agent.conf
// (else ~/.config/tavrel/print-agent.conf) elsewhere.
[[nodiscard]] std::string user_settings_file();

// The file's values; none when it does not exist. The error names the file and the fault.
[[nodiscard]] std::expected<std::optional<SettingsValues>, std::string> read_settings_file(
    const std::string& path);

// Fills every setting that neither the command line nor the environment gave.
void apply_settings(AgentOptions& options, const SettingsValues& values);

// The settings an install keeps for the auto-started agent: every value in force that is not the
// default, and always the log file.
[[nodiscard]] SettingsValues installed_settings(const AgentOptions& options);

// Writes `values` to the user's settings file (readable by its owner alone, since it may hold
// the token), in one step that leaves the old file or the new one, never a part. A file that
// already says the same is left as it is, with an administrator's comments. The error names the
// file and says why. True when the file was written (it said something else, or nothing).
[[nodiscard]] std::expected<bool, std::string> write_user_settings(const SettingsValues& values);

}  // namespace tavrel
