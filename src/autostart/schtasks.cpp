#include "autostart/schtasks.h"

#include <string_view>

#include "platform/code_pages.h"
#include "text/utf8.h"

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
    // The tool writes in the console's code page, so that a German or French Windows's
    // messages read correctly only when decoded from it.
    const std::string text = platform::decode_tool_output(output.stdout_bytes) +
                             platform::decode_tool_output(output.stderr_bytes);
    std::string joined;
    int taken = 0;
    for (const std::string_view line : split_lines(text)) {
        const std::string_view trimmed = trim_unicode_space(line);
        if (trimmed.empty())
            continue;
        if (taken++ > 0)
            joined += ' ';
        joined += trimmed;
        if (taken == 3)
            break;
    }
    return taken == 0 ? "schtasks failed without any output." : joined;
}

}  // namespace tavrel
