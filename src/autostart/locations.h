#pragma once

#include <optional>
#include <string>

// The per-user places of auto-start, derived from the environment at each call (nothing is
// cached or created here).
namespace tavrel {

// LOCALAPPDATA, else TEMP, else "." joined with "Tavrel".
std::string install_folder();
std::string default_log_file();
// The copy a one-click install places in the install folder.
std::string installed_agent_file();
// The temporary task definition handed to the task-scheduler tool.
std::string task_definition_file();

// The launcher script in the user's Startup folder; none when APPDATA is not set.
std::optional<std::string> launcher_file();

// The running executable; the bare "tavrel-print-agent.exe" when the system cannot tell.
std::string current_agent_path();

}  // namespace tavrel
