#pragma once

#include <expected>
#include <string>
#include <vector>

// The settings an administrator sets for every user of the machine, which a user cannot change:
// on Windows the values under HKEY_LOCAL_MACHINE\SOFTWARE\Policies\Tavrel\PrintAgent (where only
// an administrator or a group policy writes), elsewhere the file /etc/tavrel/print-agent.conf.
// Handed over in the settings file's format, so that one parser checks both.
namespace tavrel::platform {

struct PolicyPiece {
    std::string name;  // the registry value it came from ("Port"); empty: the whole file
    std::string text;  // settings-file lines
};

struct MachinePolicyText {
    std::string location;             // for messages: the registry key or the file
    std::vector<PolicyPiece> pieces;  // empty: no policy
};

// The error names the value or file that could not be read and why.
[[nodiscard]] std::expected<MachinePolicyText, std::string> machine_policy_text();

}  // namespace tavrel::platform
