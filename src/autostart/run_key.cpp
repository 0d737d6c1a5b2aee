#include "autostart/run_key.h"

#include <algorithm>
#include <utility>

#include "autostart/autostart_command.h"
#include "autostart/launcher.h"
#include "autostart/scheduled_task.h"
#include "platform/user_registry.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

// Characters as Windows counts them in a registry string: UTF-16 code units.
std::size_t windows_length(const std::string& text) {
    return utf16le_with_byte_order_mark(text).size() / 2 - 1;
}

// The settings that make a command line long, largest first, as "the token (120 characters)".
std::string long_parts(const std::string& executable, const std::vector<std::string>& arguments) {
    std::size_t token = 0;
    std::size_t origins = 0;
    std::size_t log = 0;
    for (std::size_t i = 0; i + 1 < arguments.size(); ++i) {
        const std::size_t value = windows_length(arguments[i + 1]);
        if (arguments[i] == "--token")
            token += value;
        else if (arguments[i] == "--allow-origin")
            origins += value;
        else if (arguments[i] == "--log")
            log += value;
    }
    std::vector<std::pair<std::size_t, std::string>> parts{
        {token, "the token"},
        {origins, "the allowed origins"},
        {log, "the log file's path"},
        {windows_length(executable), "the program's path"}};
    std::ranges::stable_sort(parts, std::greater{}, &std::pair<std::size_t, std::string>::first);
    std::string text;
    for (const auto& [length, name] : parts) {
        if (length == 0)
            continue;
        text += (text.empty() ? "" : ", ") + name + " (" + std::to_string(length) + " characters)";
    }
    return text;
}

}  // namespace

std::string run_entry_location() {
    return std::string("HKCU\\") + RUN_KEY + "\\" + TASK_NAME;
}

std::string run_entry_command(const std::string& executable,
                              const std::vector<std::string>& arguments) {
    const AutostartCommand command = autostart_command(executable, arguments);
    return launcher_command_line(command.program, command.arguments);
}

std::expected<std::string, std::string> write_run_entry(const std::string& executable,
                                                        const std::vector<std::string>& arguments) {
    const std::string command = run_entry_command(executable, arguments);
    // The value is "a command line no longer than 260 characters" ("Run and RunOnce Registry Keys",
    // https://learn.microsoft.com/windows/win32/setupapi/run-and-runonce-registry-keys): a longer
    // command might never run at logon, and nothing would tell the till's user why.
    if (const std::size_t length = windows_length(command); length > RUN_COMMAND_LIMIT) {
        return std::unexpected(
            "the command for " + run_entry_location() + " would be " + std::to_string(length) +
            " characters long, and Windows runs at most " + std::to_string(RUN_COMMAND_LIMIT) +
            " from there. Its long parts: " + long_parts(executable, arguments) +
            ". Use a shorter token, fewer or shorter --allow-origin values, or a shorter --log "
            "path");
    }
    const platform::RegistryValue value{TASK_NAME, command};
    if (auto written = platform::write_user_registry_values(RUN_KEY, {value}); !written) {
        return std::unexpected("could not write " + run_entry_location() + ": " + written.error());
    }
    return run_entry_location();
}

bool run_entry_exists() {
    const auto value = platform::read_user_registry_string(RUN_KEY, TASK_NAME);
    return value && value->has_value();
}

std::expected<void, std::string> remove_run_entry() {
    return platform::delete_user_registry_value(RUN_KEY, TASK_NAME);
}

}  // namespace tavrel
