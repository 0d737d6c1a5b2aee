#pragma once

#include <string_view>

// Whether this agent starts at logon, as the banner, /health and the status page report it.
namespace tavrel {

enum class AutostartState : unsigned char { unknown, yes, no };

// Recorded once by the agent run before it starts listening.
void set_autostart_state(AutostartState state);

// Whether this user's auto-start is set up, as the agent run records it at its start: the
// methods' files, and on Windows the logon task.
AutostartState look_for_autostart();

// A method whose files are in place now (the launcher or the Run entry on Windows; the enabled
// systemd service or the autostart entry on Linux); file checks only, so cheap per request.
bool autostart_in_place_now();

// "true", "false" or "null"; a method in place now (above) always counts as "true".
std::string_view autostart_literal();

}  // namespace tavrel
