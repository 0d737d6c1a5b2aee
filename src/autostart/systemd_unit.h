#pragma once

#include <string>
#include <string_view>
#include <vector>

// The systemd user service that starts the agent at logon on Linux and restarts it after a
// failure.
namespace tavrel {

// One ExecStart= argument: in double quotes, with "\" and the quote escaped by a backslash, and
// "%" (a specifier) and "$" (a variable) doubled, so systemd passes it on exactly (systemd.service,
// "Command lines"; systemd.unit, "Specifiers").
std::string systemd_quote_argument(std::string_view text);

// The unit file's text, lines ended by "\n".
std::string systemd_unit_text(const std::string& executable,
                              const std::vector<std::string>& arguments);

}  // namespace tavrel
