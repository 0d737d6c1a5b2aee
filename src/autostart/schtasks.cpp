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
    std::string_view rest = text;
    while (taken < 3 && !rest.empty()) {
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r'))
            line.remove_suffix(1);
        line = trim_unicode_space(line);
        if (line.empty())
            continue;
        if (taken++ > 0)
            joined += ' ';
        joined += line;
    }
    return taken == 0 ? "schtasks failed without any output." : joined;
}

}  // namespace tavrel
