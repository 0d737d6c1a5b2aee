#pragma once

#include <string_view>

// Whether this agent starts at logon, as the banner, /health and the status page report it.
namespace tavrel {

enum class AutostartState : unsigned char { unknown, yes, no };

// Recorded once by the agent run before it starts listening.
void set_autostart_state(AutostartState state);

// "true", "false" or "null"; a launcher or Run entry that exists now always counts as "true".
std::string_view autostart_literal();

}  // namespace tavrel
