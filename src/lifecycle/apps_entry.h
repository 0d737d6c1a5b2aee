#pragma once

#include <cstdint>
#include <expected>
#include <string>
#include <vector>

#include "platform/user_registry.h"

// The agent's entry in Settings > Apps (and Programs and Features) for the current user: a key
// under HKEY_CURRENT_USER's Uninstall key, which needs no administrator rights. The values are
// those of "Uninstall Registry Key"
// (https://learn.microsoft.com/windows/win32/msi/uninstall-registry-key).
namespace tavrel {

inline constexpr const char* APPS_ENTRY_KEY =
    "Software\\Microsoft\\Windows\\CurrentVersion\\Uninstall\\TavrelPrintAgent";
inline constexpr const char* APPS_DISPLAY_NAME = "Tavrel Print Agent";

// The values for the installed copy `executable` of `size_bytes` bytes.
std::vector<platform::RegistryValue> apps_entry_values(const std::string& executable,
                                                       std::uint64_t size_bytes);

// Writes the entry for the installed copy.
std::expected<void, std::string> register_in_apps(const std::string& executable);

// The same, reported in the job log; a failure changes nothing else.
void add_installed_copy_to_apps(const std::string& executable);

// Whether the entry is there; none when the system has no registry.
std::expected<bool, std::string> registered_in_apps();

std::expected<void, std::string> unregister_from_apps();

// The entry of an install for all users: the same key under HKEY_LOCAL_MACHINE, which every user
// sees in Settings > Apps and only an administrator may change; its uninstall commands name
// --remove --all-users.
inline constexpr const char* ALL_USERS_APPS_DISPLAY_NAME = "Tavrel Print Agent (all users)";
std::vector<platform::RegistryValue> machine_apps_entry_values(const std::string& executable,
                                                               std::uint64_t size_bytes);
std::expected<void, std::string> register_in_machine_apps(const std::string& executable);
std::expected<bool, std::string> registered_in_machine_apps();
std::expected<void, std::string> unregister_from_machine_apps();

}  // namespace tavrel
