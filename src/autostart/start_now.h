#pragma once

#include <expected>
#include <string>
#include <vector>

// Starting the agent right after an install or an upgrade as auto-start starts it at logon, so
// that what runs now is what runs after the next logon: restarted by the same supervisor, and
// apart from the installer (its output, its console, its job object).
namespace tavrel {

// Windows: through the current user's Scheduled Task when it runs `executable` (`schtasks /Run`);
// else the command of the Startup-folder launcher or of the Run value that is in place, else
// `executable` with `arguments`, each started apart (platform::start_detached). Gives, for the
// log, how the agent was started; the error is one line for the user.
std::expected<std::string, std::string> start_windows_agent_now(
    const std::string& executable, const std::vector<std::string>& arguments);

}  // namespace tavrel
