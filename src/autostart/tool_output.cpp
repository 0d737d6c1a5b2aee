#include "autostart/tool_output.h"

#include "platform/code_pages.h"
#include "text/utf8.h"

namespace tavrel {

std::string tool_failure_text(const platform::CapturedRun& output, std::string_view tool) {
    // Windows's tools write in the console's code page, so that a German or French Windows's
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
    return taken == 0 ? std::string(tool) + " failed without any output." : joined;
}

}  // namespace tavrel
