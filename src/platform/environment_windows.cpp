#include "platform/environment.h"

#include <windows.h>

#include <string>

#include "platform/files.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {

std::optional<std::string> environment_variable(const char* name) {
    const std::wstring wide_name = utf8_to_wide(name);
    std::wstring value(64, L'\0');
    // The variable can change between calls; a few rounds are enough for any real growth.
    for (int attempt = 0; attempt < 8; ++attempt) {
        SetLastError(ERROR_SUCCESS);
        const DWORD length = GetEnvironmentVariableW(wide_name.c_str(), value.data(),
                                                     static_cast<DWORD>(value.size()));
        if (length == 0) {
            // An empty value also gives 0, but leaves the last error untouched.
            if (GetLastError() == ERROR_ENVVAR_NOT_FOUND) {
                return std::nullopt;
            }
            return std::string();
        }
        if (length < value.size()) {
            value.resize(length);
            return wide_to_utf8_strict(value);
        }
        value.assign(length, L'\0');  // `length` counts the terminating NUL here
    }
    return std::nullopt;
}

std::string app_state_folder() {
    auto base = environment_variable("LOCALAPPDATA");
    if (!base || base->empty()) {
        base = environment_variable("TEMP");
    }
    return join_path(base.value_or("."), "Tavrel");
}

std::string app_config_folder() {
    // Settings live with the installed copy: one folder holds everything a user's install made.
    return app_state_folder();
}

}  // namespace tavrel::platform
