// Feeds arbitrary bytes to the settings file parser. Besides crashes and sanitizer findings, a
// file it accepts must survive being written and read again unchanged (what the install writes
// is what the agent reads), and every refusal must name its line or the file's size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "settings/settings_file.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const auto values = tavrel::parse_settings_text(bytes);
    if (!values) {
        if (!values.error().starts_with("line ") && !values.error().starts_with("larger than "))
            std::abort();
        return 0;
    }
    const std::string written = tavrel::settings_text(*values, "# fuzz");
    // The written form of a line at the limit can be longer than the limit: the install refuses
    // to write it, so there is nothing to read back.
    if (!tavrel::settings_lines_fit(written))
        return 0;
    const auto again = tavrel::parse_settings_text(written);
    // A token with blanks at its ends cannot be written (the install refuses it); everything
    // the parser produced itself can.
    if (!again || *again != *values)
        std::abort();
    return 0;
}
