#include "lifecycle/apps_entry.h"

#include "agent_constants.h"
#include "event_log/event_log.h"
#include "platform/files.h"

namespace tavrel {

namespace {

std::vector<platform::RegistryValue> entry_values(const std::string& executable,
                                                  std::uint64_t size_bytes,
                                                  const std::string& display_name,
                                                  const std::string& remove_command) {
    const std::string quoted = "\"" + executable + "\"";
    return {
        {"DisplayName", display_name},
        {"DisplayVersion", std::string(VERSION)},
        {"Publisher", std::string("Tavrel")},
        {"InstallLocation", platform::parent_folder(executable)},
        {"DisplayIcon", executable + ",0"},
        // In KiB, rounded up.
        {"EstimatedSize", static_cast<std::uint32_t>((size_bytes + 1023) / 1024)},
        {"NoModify", std::uint32_t{1}},
        {"NoRepair", std::uint32_t{1}},
        {"UninstallString", quoted + " " + remove_command},
        {"QuietUninstallString", quoted + " " + remove_command + " --quiet"},
    };
}

}  // namespace

std::vector<platform::RegistryValue> apps_entry_values(const std::string& executable,
                                                       std::uint64_t size_bytes) {
    return entry_values(executable, size_bytes, APPS_DISPLAY_NAME, "--remove");
}

std::vector<platform::RegistryValue> machine_apps_entry_values(const std::string& executable,
                                                               std::uint64_t size_bytes) {
    return entry_values(executable, size_bytes, ALL_USERS_APPS_DISPLAY_NAME,
                        "--remove --all-users");
}

std::expected<void, std::string> register_in_apps(const std::string& executable) {
    return platform::write_user_registry_values(
        APPS_ENTRY_KEY, apps_entry_values(executable, platform::file_size(executable).value_or(0)));
}

void add_installed_copy_to_apps(const std::string& executable) {
    if (auto registered = register_in_apps(executable); !registered) {
        log_line("could not add the agent to Settings > Apps: " + registered.error());
        return;
    }
    log_line("listed in Settings > Apps as \"" + std::string(APPS_DISPLAY_NAME) +
             "\" (remove it there, or with --remove)");
}

std::expected<bool, std::string> registered_in_apps() {
    const auto name = platform::read_user_registry_string(APPS_ENTRY_KEY, "DisplayName");
    if (!name)
        return std::unexpected(name.error());
    return name->has_value();
}

std::expected<void, std::string> unregister_from_apps() {
    return platform::delete_user_registry_key(APPS_ENTRY_KEY);
}

std::expected<void, std::string> register_in_machine_apps(const std::string& executable) {
    return platform::write_machine_registry_values(
        APPS_ENTRY_KEY,
        machine_apps_entry_values(executable, platform::file_size(executable).value_or(0)));
}

std::expected<bool, std::string> registered_in_machine_apps() {
    const auto name = platform::read_machine_registry_string(APPS_ENTRY_KEY, "DisplayName");
    if (!name)
        return std::unexpected(name.error());
    return name->has_value();
}

std::expected<void, std::string> unregister_from_machine_apps() {
    return platform::delete_machine_registry_key(APPS_ENTRY_KEY);
}

}  // namespace tavrel
