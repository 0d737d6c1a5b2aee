#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "options/options.h"
#include "settings/settings_watch.h"

// What every start takes from the user's settings file and the machine's policy, on top of the
// command line and the environment.
namespace tavrel {

struct StartSettings {
    // Where the settings came from, for the running agent's watch on the file.
    SettingsSource source;
    // Why this start goes without the file's or the policy's settings; none when both were read.
    std::optional<std::string> problem{};
    // What mends that problem, for the message.
    std::string_view mend{};
};

// Fills in `options`: the user's settings file gives what the command line and the environment
// left open, and the machine's policy wins over everything. A faulty file or policy leaves
// `options` without what it would have given, and says why.
[[nodiscard]] StartSettings apply_start_settings(AgentOptions& options);

}  // namespace tavrel
