#include "autostart/autostart_command.h"

#include <algorithm>

#include "autostart/task_definition.h"
#include "platform/embedded_starter.h"
#include "platform/files.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr std::string_view AGENT_SUFFIX = ".exe";
constexpr std::string_view STARTER_SUFFIX = "-start.exe";

}  // namespace

std::optional<std::string> windowless_starter_file(std::string_view executable) {
    if (executable.size() <= AGENT_SUFFIX.size() ||
        ascii_lower(executable.substr(executable.size() - AGENT_SUFFIX.size())) != AGENT_SUFFIX)
        return std::nullopt;
    return std::string(executable.substr(0, executable.size() - AGENT_SUFFIX.size())) +
           std::string(STARTER_SUFFIX);
}

AutostartCommand autostart_command(const std::string& executable,
                                   const std::vector<std::string>& agent_arguments) {
    AutostartCommand command{executable, {"--supervise"}};
    command.arguments.insert(command.arguments.end(), agent_arguments.begin(),
                             agent_arguments.end());
    const bool hidden = std::ranges::find(agent_arguments, "--hidden") != agent_arguments.end();
    if (const auto starter = windowless_starter_file(executable);
        hidden && starter && platform::file_exists(*starter))
        command.program = *starter;
    return command;
}

bool starts_agent(std::string_view program, std::string_view executable) {
    if (runs_program(program, executable))
        return true;
    const auto starter = windowless_starter_file(executable);
    return starter && runs_program(program, *starter);
}

std::expected<std::optional<std::string>, std::string> place_windowless_starter(
    const std::string& executable) {
    const auto image = platform::embedded_starter();
    const auto file = windowless_starter_file(executable);
    if (!image || !file)
        return std::optional<std::string>();
    if (platform::read_whole_file(*file) == std::string(*image))
        return file;
    // Written whole under another name first: a starter that Windows runs at this moment never
    // sees half a file.
    const std::string written = *file + ".new";
    if (auto saved = platform::write_file(written, *image); !saved)
        return std::unexpected("could not write " + written + ": " + saved.error().text());
    if (auto moved = platform::rename_replacing(written, *file); !moved) {
        (void)platform::delete_file(written);
        // One that runs at this moment cannot be replaced; every version's starter does the
        // same, so the one in place serves.
        if (platform::file_exists(*file))
            return file;
        return std::unexpected("could not write " + *file + ": " + moved.error().text());
    }
    return file;
}

std::expected<std::optional<std::string>, std::string> remove_windowless_starter(
    const std::string& executable) {
    const auto file = windowless_starter_file(executable);
    if (!file || !platform::file_exists(*file))
        return std::optional<std::string>();
    if (auto deleted = platform::delete_file(*file); !deleted)
        return std::unexpected("could not delete " + *file + ": " + deleted.error().text());
    return file;
}

}  // namespace tavrel
