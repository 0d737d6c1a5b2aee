#pragma once

// Entry points for tests only: they change how the event log of this process behaves.

#include <chrono>

namespace tavrel {

// How often repeats that go on are reported (a minute in the agent).
void set_repeat_report_interval(std::chrono::milliseconds interval);

}  // namespace tavrel
