#include "settings/settings_file.h"

#include <algorithm>
#include <array>

#include "options/options.h"
#include "text/excerpt.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

enum class SettingKey { port, port_count, token, origins, log_file, log_max_bytes, journal_file };

struct KeyName {
    std::string_view name;
    SettingKey key;
};

constexpr std::array<KeyName, 7> SETTING_KEYS = {{
    {"port", SettingKey::port},
    {"port-count", SettingKey::port_count},
    {"token", SettingKey::token},
    {"origins", SettingKey::origins},
    {"log", SettingKey::log_file},
    {"log-max-bytes", SettingKey::log_max_bytes},
    {"journal", SettingKey::journal_file},
}};

// Spaces and tabs around a key and a value are layout, not content.
std::string_view trim_blanks(std::string_view text) {
    const auto first = text.find_first_not_of(" \t");
    if (first == std::string_view::npos)
        return {};
    const auto last = text.find_last_not_of(" \t");
    return text.substr(first, last - first + 1);
}

std::string line_fault(std::size_t line, const std::string& what) {
    return "line " + std::to_string(line) + ": " + what;
}

// Stores one line's value; the error says what the value must be.
std::expected<void, std::string> take_value(SettingsValues& values, SettingKey key,
                                            std::string_view value) {
    switch (key) {
        case SettingKey::port:
            if (const auto port = port_setting(value)) {
                values.port = *port;
                return {};
            }
            return std::unexpected("port \"" + excerpt(value) +
                                   "\" is not a number from 1 to 65535");
        case SettingKey::port_count:
            if (const auto count = port_count_setting(value)) {
                values.port_count = *count;
                return {};
            }
            return std::unexpected("port-count \"" + excerpt(value) +
                                   "\" is not a number from 1 to " +
                                   std::to_string(MAX_PORT_COUNT));
        case SettingKey::token:
            values.token = std::string(value);
            return {};
        case SettingKey::origins:
            values.origins = origins_setting(value);
            return {};
        case SettingKey::log_file:
        case SettingKey::journal_file:
            if (auto path = path_setting(value)) {
                (key == SettingKey::log_file ? values.log_file : values.journal_file) =
                    std::move(*path);
                return {};
            }
            return std::unexpected(std::string(key == SettingKey::log_file ? "log" : "journal") +
                                   " names no file");
        case SettingKey::log_max_bytes:
            if (const auto bytes = log_max_bytes_setting(value)) {
                values.log_max_bytes = *bytes;
                return {};
            }
            return std::unexpected("log-max-bytes \"" + excerpt(value) +
                                   "\" is not a number from 1 to 18446744073709551615");
    }
    return std::unexpected(std::string("unknown setting"));
}

}  // namespace

std::expected<SettingsValues, std::string> parse_settings_text(std::string_view text) {
    if (text.size() > MAX_SETTINGS_FILE_BYTES)
        return std::unexpected("larger than " + std::to_string(MAX_SETTINGS_FILE_BYTES) +
                               " bytes: not a settings file");
    if (text.starts_with("\xEF\xBB\xBF"))
        text.remove_prefix(3);
    SettingsValues values;
    std::array<std::size_t, SETTING_KEYS.size()> seen_on{};
    std::size_t number = 0;
    while (!text.empty()) {
        ++number;
        const auto end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        if (line.size() > MAX_SETTINGS_LINE_BYTES)
            return std::unexpected(line_fault(
                number, "longer than " + std::to_string(MAX_SETTINGS_LINE_BYTES) + " bytes"));
        if (!is_valid_utf8(line))
            return std::unexpected(line_fault(number, "not UTF-8 text"));
        const std::string_view content = trim_blanks(line);
        if (content.empty() || content.starts_with('#'))
            continue;
        // A tab inside a value is as invisible as the line break that would end it.
        for (const char c : content) {
            if (is_control_byte(static_cast<unsigned char>(c)))
                return std::unexpected(line_fault(number, "holds a control character"));
        }
        const auto equals = content.find('=');
        if (equals == std::string_view::npos)
            return std::unexpected(
                line_fault(number, "not a setting: write key = value, or # before a comment"));
        const std::string_view name = trim_blanks(content.substr(0, equals));
        const std::string_view value = trim_blanks(content.substr(equals + 1));
        std::size_t index = 0;
        while (index < SETTING_KEYS.size() && SETTING_KEYS[index].name != name)
            ++index;
        if (index == SETTING_KEYS.size())
            return std::unexpected(line_fault(
                number, "unknown setting \"" + excerpt(name) +
                            "\" (known: port, port-count, token, origins, log, log-max-bytes, "
                            "journal)"));
        if (seen_on[index] != 0)
            return std::unexpected(line_fault(number, std::string(name) +
                                                          " is set twice (first on line " +
                                                          std::to_string(seen_on[index]) + ")"));
        seen_on[index] = number;
        if (auto taken = take_value(values, SETTING_KEYS[index].key, value); !taken)
            return std::unexpected(line_fault(number, taken.error()));
    }
    return values;
}

std::string settings_text(const SettingsValues& values, std::string_view heading) {
    std::string text(heading);
    if (!text.empty() && !text.ends_with('\n'))
        text += '\n';
    const auto line = [&text](std::string_view key, const std::string& value) {
        text.append(key).append(" = ").append(value).append("\n");
    };
    if (values.port)
        line("port", std::to_string(*values.port));
    if (values.port_count)
        line("port-count", std::to_string(*values.port_count));
    if (values.token)
        line("token", *values.token);
    if (values.origins) {
        std::string joined;
        for (const auto& origin : *values.origins)
            joined += (joined.empty() ? "" : ", ") + origin;
        line("origins", joined);
    }
    if (values.log_file)
        line("log", *values.log_file);
    if (values.log_max_bytes)
        line("log-max-bytes", std::to_string(*values.log_max_bytes));
    if (values.journal_file)
        line("journal", *values.journal_file);
    return text;
}

bool settings_lines_fit(std::string_view text) {
    while (!text.empty()) {
        const std::size_t end = std::min(text.find('\n'), text.size());
        if (end > MAX_SETTINGS_LINE_BYTES)
            return false;
        text.remove_prefix(std::min(end + 1, text.size()));
    }
    return true;
}

}  // namespace tavrel
