#include "platform/user_registry.h"

#include <windows.h>

#include "platform/handles_windows.h"
#include "platform/os_error.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {
namespace {

std::unexpected<std::string> failure(LSTATUS status) {
    return std::unexpected(os_error_text(static_cast<int>(status)));
}

bool missing(LSTATUS status) {
    return status == ERROR_FILE_NOT_FOUND || status == ERROR_PATH_NOT_FOUND;
}

std::expected<void, std::string> write_value(HKEY key, const RegistryValue& value) {
    const std::wstring name = utf8_to_wide(value.name);
    LSTATUS status;
    if (const auto* text = std::get_if<std::string>(&value.data)) {
        const std::wstring wide = utf8_to_wide(*text);
        // REG_SZ data includes its terminating NUL.
        status = RegSetValueExW(key, name.c_str(), 0, REG_SZ,
                                reinterpret_cast<const BYTE*>(wide.c_str()),
                                static_cast<DWORD>((wide.size() + 1) * sizeof(wchar_t)));
    } else {
        const DWORD number = std::get<std::uint32_t>(value.data);
        status = RegSetValueExW(key, name.c_str(), 0, REG_DWORD,
                                reinterpret_cast<const BYTE*>(&number), sizeof(number));
    }
    if (status != ERROR_SUCCESS) {
        return failure(status);
    }
    return {};
}

std::expected<void, std::string> write_values_under(HKEY root, const std::string& key,
                                                    const std::vector<RegistryValue>& values) {
    RegistryKey handle;
    const LSTATUS status =
        RegCreateKeyExW(root, utf8_to_wide(key).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                        KEY_SET_VALUE, nullptr, handle.replace(), nullptr);
    if (status != ERROR_SUCCESS) {
        return failure(status);
    }
    for (const RegistryValue& value : values) {
        if (auto written = write_value(handle.get(), value); !written) {
            return written;
        }
    }
    return {};
}

std::expected<std::optional<std::string>, std::string> read_string_under(HKEY root,
                                                                         const std::string& key,
                                                                         const std::string& name) {
    const std::wstring wide_key = utf8_to_wide(key);
    const std::wstring wide_name = utf8_to_wide(name);
    // RRF_NOEXPAND: the stored text, as a caller comparing a command line needs it.
    const DWORD flags = RRF_RT_REG_SZ | RRF_RT_REG_EXPAND_SZ | RRF_NOEXPAND;
    DWORD size = 0;
    LSTATUS status =
        RegGetValueW(root, wide_key.c_str(), wide_name.c_str(), flags, nullptr, nullptr, &size);
    // The value may grow between the two calls; a few tries settle it.
    for (int attempt = 0; attempt < 4 && status == ERROR_SUCCESS; ++attempt) {
        std::wstring buffer(size / sizeof(wchar_t) + 1, L'\0');
        DWORD buffer_size = static_cast<DWORD>(buffer.size() * sizeof(wchar_t));
        status = RegGetValueW(root, wide_key.c_str(), wide_name.c_str(), flags, nullptr,
                              buffer.data(), &buffer_size);
        if (status == ERROR_SUCCESS) {
            // The size counts the terminating NUL, which RegGetValueW always writes.
            buffer.resize(buffer_size / sizeof(wchar_t));
            while (!buffer.empty() && buffer.back() == L'\0') {
                buffer.pop_back();
            }
            return wide_to_utf8(buffer);
        }
        if (status == ERROR_MORE_DATA) {
            size = buffer_size;
            status = ERROR_SUCCESS;
        }
    }
    if (missing(status)) {
        return std::optional<std::string>();
    }
    return failure(status);
}

std::expected<void, std::string> delete_key_under(HKEY root, const std::string& key) {
    const LSTATUS status = RegDeleteTreeW(root, utf8_to_wide(key).c_str());
    if (status != ERROR_SUCCESS && !missing(status)) {
        return failure(status);
    }
    // RegDeleteTreeW's documentation promises the subkeys and values; the key itself is removed
    // here so that the result does not depend on the Windows version.
    const LSTATUS removed = RegDeleteKeyW(root, utf8_to_wide(key).c_str());
    if (removed != ERROR_SUCCESS && !missing(removed)) {
        return failure(removed);
    }
    return {};
}

}  // namespace

std::expected<void, std::string> write_user_registry_values(
    const std::string& key, const std::vector<RegistryValue>& values) {
    return write_values_under(HKEY_CURRENT_USER, key, values);
}

std::expected<std::optional<std::string>, std::string> read_user_registry_string(
    const std::string& key, const std::string& name) {
    return read_string_under(HKEY_CURRENT_USER, key, name);
}

std::expected<void, std::string> write_machine_registry_values(
    const std::string& key, const std::vector<RegistryValue>& values) {
    return write_values_under(HKEY_LOCAL_MACHINE, key, values);
}

std::expected<std::optional<std::string>, std::string> read_machine_registry_string(
    const std::string& key, const std::string& name) {
    return read_string_under(HKEY_LOCAL_MACHINE, key, name);
}

std::expected<void, std::string> delete_machine_registry_key(const std::string& key) {
    return delete_key_under(HKEY_LOCAL_MACHINE, key);
}

std::expected<void, std::string> delete_user_registry_value(const std::string& key,
                                                            const std::string& name) {
    const LSTATUS status = RegDeleteKeyValueW(HKEY_CURRENT_USER, utf8_to_wide(key).c_str(),
                                              utf8_to_wide(name).c_str());
    if (status != ERROR_SUCCESS && !missing(status)) {
        return failure(status);
    }
    return {};
}

std::expected<void, std::string> delete_user_registry_key(const std::string& key) {
    return delete_key_under(HKEY_CURRENT_USER, key);
}

}  // namespace tavrel::platform
