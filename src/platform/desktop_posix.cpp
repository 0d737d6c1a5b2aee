#include "platform/desktop.h"

namespace tavrel::platform {

bool started_without_arguments_installs() {
    return false;
}

void show_information_box(std::string_view, std::string_view) {}

}  // namespace tavrel::platform
