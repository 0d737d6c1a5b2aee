#pragma once

#include <expected>
#include <string>
#include <vector>

// The systemd user service on Linux: the user's manager starts the agent at every logon and
// restarts it after a failure.
namespace tavrel {

// Writes the unit, has the user manager read it, and enables and starts the service; a service
// already running with an earlier unit, or whose settings file the install changed
// (`settings_changed`), is restarted, so that it runs with the new options. On a
// failure (no systemctl, no user manager running) it leaves no unit and no link behind. Gives
// the unit's path.
std::expected<std::string, std::string> install_user_service(
    const std::string& executable, const std::vector<std::string>& arguments,
    bool settings_changed = false);

// The unit and the link that enabling it made are both in place.
bool user_service_enabled();

// Anything of the service on disk: the unit or the link.
bool user_service_present();

// Disables the service, which stops the agent it runs, and deletes the unit and the link; the
// files go also where no user manager runs. The error names what could not be deleted.
std::expected<void, std::string> remove_user_service();

}  // namespace tavrel
