#include "settings/machine_policy.h"

#include "platform/files.h"
#include "platform/machine_policy.h"

namespace tavrel {
namespace {

// Keys `addition` sets and `values` does not, added to `values`.
void add_missing(SettingsValues& values, const SettingsValues& addition) {
    const auto fill = [](auto& mine, const auto& theirs) {
        if (!mine && theirs)
            mine = theirs;
    };
    fill(values.port, addition.port);
    fill(values.port_count, addition.port_count);
    fill(values.token, addition.token);
    fill(values.origins, addition.origins);
    fill(values.log_file, addition.log_file);
    fill(values.log_max_bytes, addition.log_max_bytes);
    fill(values.journal_file, addition.journal_file);
}

}  // namespace

std::expected<std::optional<MachinePolicy>, std::string> read_machine_policy(
    const EnvironmentLookup& environment) {
    const auto text = platform::machine_policy_text();
    if (!text)
        return std::unexpected("machine policy " + text.error());
    MachinePolicy policy{.location = text->location, .values = {}};
    for (const auto& piece : text->pieces) {
        auto values = parse_settings_text(piece.text);
        if (!values) {
            // A registry value is one line: its line number says nothing.
            std::string why = values.error();
            if (!piece.name.empty() && why.starts_with("line 1: "))
                why.erase(0, 8);
            return std::unexpected("machine policy " + policy.location +
                                   (piece.name.empty() ? "" : ", value " + piece.name) + ": " +
                                   why);
        }
        add_missing(policy.values, *values);
    }
    if (const auto test_file = environment(TEST_POLICY_FILE_VARIABLE)) {
        auto content = platform::read_file_if_present(*test_file);
        if (!content)
            return std::unexpected("test policy " + *test_file +
                                   ": cannot be read: " + content.error().text());
        if (*content) {
            const auto values = parse_settings_text(**content);
            if (!values)
                return std::unexpected("test policy " + *test_file + ": " + values.error());
            add_missing(policy.values, *values);
            if (text->pieces.empty())
                policy.location = *test_file;
        }
    }
    if (policy.values == SettingsValues{})
        return std::optional<MachinePolicy>();
    return std::optional<MachinePolicy>(std::move(policy));
}

void apply_machine_policy(AgentOptions& options, const SettingsValues& policy) {
    AgentOptions::Given& marks = options.from_policy;
    if (policy.port) {
        options.port = *policy.port;
        marks.port = true;
    }
    if (policy.port_count) {
        options.port_count = *policy.port_count;
        marks.port_count = true;
    }
    if (policy.token) {
        options.token = *policy.token;
        marks.token = true;
    }
    if (policy.origins) {
        options.extra_origins = *policy.origins;
        marks.origins = true;
    }
    if (policy.log_file) {
        options.log_file = *policy.log_file;
        marks.log_file = true;
    }
    if (policy.log_max_bytes) {
        options.log_max_bytes = *policy.log_max_bytes;
        marks.log_max_bytes = true;
    }
    if (policy.journal_file) {
        options.journal_file = *policy.journal_file;
        marks.journal_file = true;
    }
}

}  // namespace tavrel
