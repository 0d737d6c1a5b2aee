#include "autostart/locations.h"

#include "platform/environment.h"
#include "platform/files.h"
#include "platform/process.h"

namespace tavrel {

std::string install_folder() {
    auto base = platform::environment_variable("LOCALAPPDATA");
    if (!base) {
        base = platform::environment_variable("TEMP");
    }
    return platform::join_path(base.value_or("."), "Tavrel");
}

std::string default_log_file() {
    return platform::join_path(platform::app_state_folder(), "print-agent.log");
}

std::string installed_agent_file() {
    return platform::join_path(install_folder(), "print-agent.exe");
}

std::string task_definition_file() {
    return platform::join_path(install_folder(), "print-agent-task.xml");
}

std::optional<std::string> launcher_file() {
    auto path = platform::environment_variable("APPDATA");
    if (!path)
        return std::nullopt;
    for (const char* part :
         {"Microsoft", "Windows", "Start Menu", "Programs", "Startup", "tavrel-print-agent.vbs"}) {
        *path = platform::join_path(*path, part);
    }
    return path;
}

namespace {

// An XDG_CONFIG_HOME that is not absolute is invalid and ignored (XDG Base Directory rules).
std::string user_config_folder() {
    if (auto config = platform::environment_variable("XDG_CONFIG_HOME");
        config && config->starts_with('/'))
        return *config;
    return platform::join_path(platform::environment_variable("HOME").value_or("."), ".config");
}

std::string user_units_folder() {
    return platform::join_path(platform::join_path(user_config_folder(), "systemd"), "user");
}

}  // namespace

std::string user_service_file() {
    return platform::join_path(user_units_folder(), USER_SERVICE_NAME);
}

std::string user_service_wants_link() {
    return platform::join_path(platform::join_path(user_units_folder(), "default.target.wants"),
                               USER_SERVICE_NAME);
}

std::string desktop_entry_file() {
    return platform::join_path(platform::join_path(user_config_folder(), "autostart"),
                               "tavrel-print-agent.desktop");
}

std::string current_agent_path() {
    return platform::executable_path().value_or("tavrel-print-agent.exe");
}

}  // namespace tavrel
