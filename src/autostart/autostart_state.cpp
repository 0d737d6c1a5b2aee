#include "autostart/autostart_state.h"

#include <atomic>

#include "autostart/launcher.h"
#include "autostart/run_key.h"

namespace tavrel {
namespace {
std::atomic<AutostartState> autostart_state{AutostartState::unknown};
}

void set_autostart_state(AutostartState state) {
    autostart_state.store(state);
}

std::string_view autostart_literal() {
    if (launcher_exists() || run_entry_exists())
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
