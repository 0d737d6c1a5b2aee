#include "autostart/schtasks.h"

#include <string_view>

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
    const std::string text =
        decode_utf8_lossy(output.stdout_bytes) + decode_utf8_lossy(output.stderr_bytes);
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
