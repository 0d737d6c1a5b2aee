#include "autostart/user_service.h"

#include "autostart/locations.h"
#include "autostart/systemctl.h"
#include "autostart/systemd_unit.h"
#include "platform/files.h"

namespace tavrel {
namespace {

std::expected<void, std::string> run_step(const std::vector<std::string>& arguments) {
    const auto run = run_systemctl(arguments);
    if (systemctl_succeeded(run))
        return {};
    return std::unexpected(systemctl_failure_text(run));
}

// Either may be missing already. Whether one stays is checked where that matters
// (remove_user_service; user_service_present for the status).
void delete_service_files() {
    (void)platform::delete_file(user_service_wants_link());
    (void)platform::delete_file(user_service_file());
}

}  // namespace

std::expected<std::string, std::string> install_user_service(
    const std::string& executable, const std::vector<std::string>& arguments,
    bool settings_changed) {
    // ExecStart= takes no escape for these in the program's path (systemd.service, "Command
    // lines"): systemd would refuse the unit.
    if (executable.find_first_of("\"\\") != std::string::npos) {
        return std::unexpected(
            std::string("systemd does not accept a quote or a backslash in a program's path"));
    }
    const std::string unit = user_service_file();
    const std::string text = systemd_unit_text(executable, arguments);
    const auto earlier = platform::read_whole_file(unit);
    const std::string folder = platform::parent_folder(unit);
    if (auto created = platform::create_folders(folder); !created) {
        return std::unexpected("could not create " + folder + ": " + created.error().text());
    }
    if (auto written = platform::write_file(unit, text); !written) {
        return std::unexpected("could not write " + unit + ": " + written.error().text());
    }
    // Without a running user manager the reload is the step that fails ("Failed to connect to
    // bus"), before anything is enabled.
    auto done = run_step({"daemon-reload"});
    if (done)
        done = run_step({"enable", "--now", USER_SERVICE_NAME});
    // A reported success without the link would start nothing at the next logon.
    if (done && !user_service_enabled()) {
        done = std::unexpected("systemctl reported the service enabled, yet it is not: no " +
                               std::string(USER_SERVICE_NAME) + " in default.target.wants");
    }
    // --now leaves a service that already runs as it is, with the earlier unit's arguments and
    // the settings it read at its start.
    if (done && earlier && (*earlier != text || settings_changed))
        done = run_step({"restart", USER_SERVICE_NAME});
    if (!done) {
        (void)run_systemctl({"disable", USER_SERVICE_NAME});
        delete_service_files();
        return std::unexpected(done.error());
    }
    return unit;
}

bool user_service_enabled() {
    return platform::file_exists(user_service_file()) &&
           platform::file_exists(user_service_wants_link());
}

bool user_service_present() {
    return platform::file_exists(user_service_file()) ||
           platform::file_exists(user_service_wants_link());
}

std::expected<void, std::string> remove_user_service() {
    // Without a user manager only the stop fails; disabling works on the files alone, and they
    // are deleted here in any case.
    (void)run_systemctl({"disable", "--now", USER_SERVICE_NAME});
    delete_service_files();
    for (const std::string& path : {user_service_wants_link(), user_service_file()}) {
        if (platform::file_exists(path))
            return std::unexpected("could not delete " + path);
    }
    (void)run_systemctl({"daemon-reload"});
    return {};
}

}  // namespace tavrel
