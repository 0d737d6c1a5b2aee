#include "platform/desktop.h"

#include <windows.h>

#include "platform/wide_text_windows.h"

namespace tavrel::platform {

bool started_without_arguments_installs() {
    return true;
}

void show_information_box(std::string_view caption, std::string_view text) {
    MessageBoxW(nullptr, utf8_to_wide(text).c_str(), utf8_to_wide(caption).c_str(),
                MB_OK | MB_ICONINFORMATION);
}

}  // namespace tavrel::platform
