#include "text/command_line.h"

namespace tavrel {

std::string quote_argument(std::string_view text) {
    if (!text.empty() && text.find_first_of(" \t\"") == std::string_view::npos) {
        return std::string(text);
    }
    std::string quoted = "\"";
    std::size_t backslashes = 0;
    for (const char c : text) {
        if (c == '\\') {
            quoted += c;
            ++backslashes;
        } else if (c == '"') {
            quoted.append(backslashes + 1, '\\');
            quoted += c;
            backslashes = 0;
        } else {
            quoted += c;
            backslashes = 0;
        }
    }
    // The closing quote follows: backslashes before it would otherwise escape it.
    quoted.append(backslashes, '\\');
    quoted += '"';
    return quoted;
}

void append_quoted_arguments(std::string& line, const std::vector<std::string>& arguments) {
    for (const auto& argument : arguments) {
        if (!line.empty())
            line += ' ';
        line += quote_argument(argument);
    }
}

}  // namespace tavrel
