#pragma once

#include <expected>
#include <optional>
#include <string>

#include "options/options.h"
#include "settings/settings_file.h"

// The machine's policy over the user's settings: what it sets wins over the command line, the
// environment and the user's settings file, and is shown with "(policy)" next to it. Read at
// every start (a running agent keeps the policy it started with).
namespace tavrel {

// The environment variable a test names a policy file with. It can only add to the machine's
// policy, never take a value of it away: a key the machine's policy sets keeps the machine's
// value. (A user who sets it restricts no one but their own agent.)
inline constexpr const char* TEST_POLICY_FILE_VARIABLE = "TAVREL_PRINT_AGENT_TEST_POLICY_FILE";

struct MachinePolicy {
    std::string location;  // the registry key or the file, for messages
    SettingsValues values;
};

// None when no policy sets anything. The error names the registry value or the file's line.
[[nodiscard]] std::expected<std::optional<MachinePolicy>, std::string> read_machine_policy(
    const EnvironmentLookup& environment);

// Sets every value the policy sets, whatever gave it before, and marks it as the policy's.
void apply_machine_policy(AgentOptions& options, const SettingsValues& policy);

}  // namespace tavrel
