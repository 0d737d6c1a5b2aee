#pragma once

#include <optional>
#include <string>

namespace tavrel::platform {

// The variable's value as UTF-8; none when it is not set or not valid Unicode.
[[nodiscard]] std::optional<std::string> environment_variable(const char* name);

// The user's folder for the agent's own state that outlives a run (not created here): on Windows
// %LOCALAPPDATA%\Tavrel (else %TEMP%\Tavrel); elsewhere $XDG_STATE_HOME/tavrel, else
// ~/.local/state/tavrel.
[[nodiscard]] std::string app_state_folder();

// The user's folder for the agent's settings (not created here): on Windows the same as
// app_state_folder(), where the one-click install puts the program; elsewhere
// $XDG_CONFIG_HOME/tavrel, else ~/.config/tavrel.
[[nodiscard]] std::string app_config_folder();

}  // namespace tavrel::platform
