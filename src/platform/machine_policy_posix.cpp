#include "platform/files.h"
#include "platform/machine_policy.h"

namespace tavrel::platform {

std::expected<MachinePolicyText, std::string> machine_policy_text() {
    MachinePolicyText policy{.location = "/etc/tavrel/print-agent.conf", .pieces = {}};
    // Larger than any settings file: refused by its size, not after reading it all.
    if (const auto size = file_size(policy.location); size && *size > 64 * 1024)
        return std::unexpected(policy.location + ": larger than 65536 bytes: not a settings file");
    auto text = read_file_if_present(policy.location);
    if (!text)
        return std::unexpected(policy.location + ": cannot be read: " + text.error().text());
    if (*text)
        policy.pieces.push_back(PolicyPiece{.name = "", .text = std::move(**text)});
    return policy;
}

}  // namespace tavrel::platform
