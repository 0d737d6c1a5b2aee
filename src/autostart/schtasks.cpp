#include "autostart/schtasks.h"

#include <string_view>

#include "autostart/tool_output.h"

namespace tavrel {

std::expected<SchtasksOutput, std::string> run_schtasks(const std::vector<std::string>& arguments) {
    const auto tool = platform::system_tool("schtasks");
    if (!tool) {
        return std::unexpected("could not run schtasks: " + tool.error());
    }
    auto run = platform::run_captured(*tool, arguments);
    if (!run) {
        return std::unexpected("could not run schtasks: " + run.error());
    }
    return std::move(*run);
}

std::string schtasks_failure_text(const SchtasksOutput& output) {
    return tool_failure_text(output, "schtasks");
}

}  // namespace tavrel
