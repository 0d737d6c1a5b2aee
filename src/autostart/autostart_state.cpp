#include "autostart/autostart_state.h"

#include <atomic>

#include "autostart/autostart.h"

namespace tavrel {
namespace {
std::atomic<AutostartState> autostart_state{AutostartState::unknown};
}

void set_autostart_state(AutostartState state) {
    autostart_state.store(state);
}

bool autostart_in_place_now() {
    return autostart_methods().in_place_now();
}

AutostartState look_for_autostart() {
    const AutostartMethods& methods = autostart_methods();
    if (methods.registered())
        return AutostartState::yes;
    // An administrator's install for all users starts this agent too.
    const bool for_all_users = methods.all_users != nullptr && methods.all_users().installed_now();
    return for_all_users ? AutostartState::yes : AutostartState::no;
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
