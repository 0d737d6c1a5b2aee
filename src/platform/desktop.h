#pragma once

#include <string_view>

namespace tavrel::platform {

// Whether a start without any argument is a double click on the downloaded file (Windows),
// which installs the agent; a terminal start on Linux runs the agent instead.
[[nodiscard]] bool started_without_arguments_installs();

// A message box with the information icon and one OK button; returns when it is closed, or at
// once when there is no desktop to show it on.
void show_information_box(std::string_view caption, std::string_view text);

}  // namespace tavrel::platform
