#include <cstdlib>

#include "platform/environment.h"
#include "platform/files.h"
#include "text/utf8.h"

namespace tavrel::platform {

std::optional<std::string> environment_variable(const char* name) {
    const char* value = std::getenv(name);
    if (value == nullptr || !is_valid_utf8(value))
        return std::nullopt;
    return std::string(value);
}

std::string app_state_folder() {
    // A relative XDG_STATE_HOME is invalid and must be ignored (XDG Base Directory rules).
    if (auto state = environment_variable("XDG_STATE_HOME"); state && state->starts_with('/'))
        return join_path(*state, "tavrel");
    const auto home = environment_variable("HOME").value_or(".");
    return join_path(join_path(join_path(home, ".local"), "state"), "tavrel");
}

std::string app_config_folder() {
    // A relative XDG_CONFIG_HOME is invalid and must be ignored (XDG Base Directory rules).
    if (auto config = environment_variable("XDG_CONFIG_HOME"); config && config->starts_with('/'))
        return join_path(*config, "tavrel");
    const auto home = environment_variable("HOME").value_or(".");
    return join_path(join_path(home, ".config"), "tavrel");
}

}  // namespace tavrel::platform
