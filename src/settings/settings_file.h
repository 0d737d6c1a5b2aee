#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The text of a settings file that an administrator edits by hand: UTF-8 (a byte-order mark
// allowed), one `key = value` per line (LF or CRLF), blank lines and lines starting with `#`
// ignored. The keys are the long options' names; every value meets the command line's rules.
namespace tavrel {

// A settings file is a few lines: anything larger is not one (a log or a binary copied to the
// wrong name), and is refused before it is read into memory as a whole.
inline constexpr std::size_t MAX_SETTINGS_FILE_BYTES = 64 * 1024;
inline constexpr std::size_t MAX_SETTINGS_LINE_BYTES = 4096;

// What a file says; a key it does not name stays unset.
struct SettingsValues {
    std::optional<std::uint16_t> port{};
    std::optional<std::uint16_t> port_count{};
    std::optional<std::string> token{};  // empty: no token
    std::optional<std::vector<std::string>> origins{};
    std::optional<std::string> log_file{};
    std::optional<std::uint64_t> log_max_bytes{};
    std::optional<std::string> journal_file{};

    bool operator==(const SettingsValues&) const = default;
};

// The values, or why the text is not a settings file: "line N: ..." for a line's fault.
[[nodiscard]] std::expected<SettingsValues, std::string> parse_settings_text(std::string_view text);

// A file that parse_settings_text reads back as `values`, starting with `heading` (comment lines,
// each starting with "# "), provided that every line fits (settings_lines_fit): the written form
// ("key = value", origins joined by ", ") can be longer than a hand-written line that said the
// same, so values read from a file at the limit, or given on a command line, may not fit.
[[nodiscard]] std::string settings_text(const SettingsValues& values, std::string_view heading);

// Whether every line of `text` is within MAX_SETTINGS_LINE_BYTES.
[[nodiscard]] bool settings_lines_fit(std::string_view text);

}  // namespace tavrel
