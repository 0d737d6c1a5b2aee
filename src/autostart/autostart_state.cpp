#include "autostart/autostart_state.h"

#include <atomic>

#include "autostart/launcher.h"
#include "autostart/linux_autostart.h"
#include "autostart/run_key.h"
#include "autostart/scheduled_task.h"
#include "platform/system_family.h"

namespace tavrel {
namespace {
std::atomic<AutostartState> autostart_state{AutostartState::unknown};
}

void set_autostart_state(AutostartState state) {
    autostart_state.store(state);
}

bool autostart_in_place_now() {
    if (platform::system_family() == platform::SystemFamily::windows)
        return launcher_exists() || run_entry_exists();
    return linux_autostart_in_place();
}

AutostartState look_for_autostart() {
    // The file checks are cheap; the task query runs a program, so only without them.
    const bool found =
        autostart_in_place_now() ||
        (platform::system_family() == platform::SystemFamily::windows && task_registered());
    return found ? AutostartState::yes : AutostartState::no;
}

std::string_view autostart_literal() {
    if (autostart_in_place_now())
        return "true";
    switch (autostart_state.load()) {
        case AutostartState::yes:
            return "true";
        case AutostartState::no:
            return "false";
        default:
            return "null";
    }
}

}  // namespace tavrel
