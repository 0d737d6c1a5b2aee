#pragma once

#include <optional>
#include <string>

// The per-user places of auto-start, derived from the environment at each call (nothing is
// cached or created here).
namespace tavrel {

inline constexpr const char* USER_SERVICE_NAME = "tavrel-print-agent.service";

// LOCALAPPDATA, else TEMP, else "." joined with "Tavrel".
std::string install_folder();
// In the user's folder for the agent's state: %LOCALAPPDATA%\Tavrel on Windows,
// $XDG_STATE_HOME/tavrel (else ~/.local/state/tavrel) elsewhere.
std::string default_log_file();
// The copy a one-click install places in the install folder.
std::string installed_agent_file();
// The temporary task definition handed to the task-scheduler tool.
std::string task_definition_file();

// The launcher script in the user's Startup folder; none when APPDATA is not set.
std::optional<std::string> launcher_file();

// The systemd user service: $XDG_CONFIG_HOME/systemd/user (else ~/.config/systemd/user)
// /tavrel-print-agent.service, and the link that enabling it makes in default.target.wants.
std::string user_service_file();
std::string user_service_wants_link();

// The XDG autostart entry: $XDG_CONFIG_HOME/autostart (else ~/.config/autostart)
// /tavrel-print-agent.desktop.
std::string desktop_entry_file();

// The running executable; the bare "tavrel-print-agent.exe" when the system cannot tell.
std::string current_agent_path();

}  // namespace tavrel
