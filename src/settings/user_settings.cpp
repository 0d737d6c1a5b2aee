#include "settings/user_settings.h"

#include "agent_constants.h"
#include "autostart/locations.h"
#include "platform/environment.h"
#include "platform/files.h"

namespace tavrel {

std::string user_settings_file() {
    return platform::join_path(platform::app_config_folder(), SETTINGS_FILE_NAME);
}

std::expected<std::optional<SettingsValues>, std::string> read_settings_file(
    const std::string& path) {
    const auto fault = [&path](const std::string& why) {
        return std::unexpected("settings file " + path + ": " + why);
    };
    // A huge file (a log copied to the wrong name) is refused before it is read into memory.
    if (const auto size = platform::file_size(path); size && *size > MAX_SETTINGS_FILE_BYTES)
        return fault("larger than " + std::to_string(MAX_SETTINGS_FILE_BYTES) +
                     " bytes: not a settings file");
    auto text = platform::read_file_if_present(path);
    if (!text)
        return fault("cannot be read: " + text.error().text());
    if (!*text)
        return std::optional<SettingsValues>();
    auto values = parse_settings_text(**text);
    if (!values)
        return fault(values.error());
    return std::optional<SettingsValues>(std::move(*values));
}

void apply_settings(AgentOptions& options, const SettingsValues& values) {
    const AgentOptions::Given& given = options.given;
    if (!given.port && values.port)
        options.port = *values.port;
    if (!given.port_count && values.port_count)
        options.port_count = *values.port_count;
    if (!given.token && values.token)
        options.token = *values.token;
    if (!given.origins && values.origins)
        options.extra_origins = *values.origins;
    if (!given.log_file && values.log_file)
        options.log_file = *values.log_file;
    if (!given.log_max_bytes && values.log_max_bytes)
        options.log_max_bytes = *values.log_max_bytes;
    if (!given.journal_file && values.journal_file)
        options.journal_file = *values.journal_file;
}

SettingsValues installed_settings(const AgentOptions& options) {
    SettingsValues values;
    if (options.port != DEFAULT_PORT)
        values.port = options.port;
    if (options.port_count != DEFAULT_PORT_COUNT)
        values.port_count = options.port_count;
    if (!options.token.empty())
        values.token = options.token;
    if (!options.extra_origins.empty())
        values.origins = options.extra_origins;
    values.log_file = options.log_file.value_or(default_log_file());
    if (options.log_max_bytes != DEFAULT_LOG_MAX_BYTES)
        values.log_max_bytes = options.log_max_bytes;
    values.journal_file = options.journal_file;
    return values;
}

namespace {

constexpr std::string_view SETTINGS_HEADING =
    "# Tavrel print agent: settings of this user's agent, read at every start.\n"
    "# One \"key = value\" per line; keys: port, port-count, token, origins (comma separated),\n"
    "# log, log-max-bytes, journal. A changed token or origins list takes effect at the next\n"
    "# request; the other keys at the next start. The command line and the TAVREL_PRINT_AGENT_*\n"
    "# environment variables win over this file.\n";

}  // namespace

std::expected<bool, std::string> write_user_settings(const SettingsValues& values) {
    const std::string path = user_settings_file();
    const auto fault = [&path](const std::string& why) {
        return std::unexpected("could not write the settings file " + path + ": " + why);
    };
    const std::string text = settings_text(values, SETTINGS_HEADING);
    if (!settings_lines_fit(text))
        return fault("a value is too long for the file, whose lines hold at most " +
                     std::to_string(MAX_SETTINGS_LINE_BYTES) + " bytes");
    // What the file cannot say (a line break in a value, blanks at a token's ends, a comma in an
    // origin) would reach the agent changed: refused rather than written.
    if (const auto read_back = parse_settings_text(text); !read_back || *read_back != values)
        return fault(
            "a value holds a line break or another control character, blanks at its ends, or "
            "(in an origin) a comma, which the file cannot keep");
    if (const auto existing = read_settings_file(path); existing && *existing == values)
        return false;
    if (auto created = platform::create_parent_folders(path); !created)
        return fault(created.error().text());
    if (auto written = platform::replace_file_durably(path, text); !written)
        return fault(written.error().text());
    return true;
}

}  // namespace tavrel
