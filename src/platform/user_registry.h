#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <variant>
#include <vector>

// The current user's part of the Windows registry (HKEY_CURRENT_USER), which a standard user may
// write without administrator rights: the Run key and the per-user Uninstall entries live there.
// `key` is a path below HKEY_CURRENT_USER such as
// "Software\\Microsoft\\Windows\\CurrentVersion\\Run". Texts are UTF-8 above this seam. Failures
// read "{description} (os error {code})". Other systems have no registry: every call fails there
// with a message that says so.
namespace tavrel::platform {

struct RegistryValue {
    std::string name;                               // "" is the key's default value
    std::variant<std::string, std::uint32_t> data;  // REG_SZ or REG_DWORD
};

// Creates `key` (and the keys above it) when missing, then writes every value.
[[nodiscard]] std::expected<void, std::string> write_user_registry_values(
    const std::string& key, const std::vector<RegistryValue>& values);

// A REG_SZ or REG_EXPAND_SZ value as stored (not expanded); none when the key or value is missing.
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_user_registry_string(
    const std::string& key, const std::string& name);

// A missing key or value is not an error: the result is the same.
[[nodiscard]] std::expected<void, std::string> delete_user_registry_value(const std::string& key,
                                                                          const std::string& name);

// Deletes `key` with everything below it.
[[nodiscard]] std::expected<void, std::string> delete_user_registry_key(const std::string& key);

// The same three for the machine's part (HKEY_LOCAL_MACHINE, 64-bit view), which only an
// administrator may write and every user may read: what an install for all users registers.
[[nodiscard]] std::expected<void, std::string> write_machine_registry_values(
    const std::string& key, const std::vector<RegistryValue>& values);
[[nodiscard]] std::expected<std::optional<std::string>, std::string> read_machine_registry_string(
    const std::string& key, const std::string& name);
[[nodiscard]] std::expected<void, std::string> delete_machine_registry_key(const std::string& key);

}  // namespace tavrel::platform
