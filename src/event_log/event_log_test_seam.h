#pragma once

// Entry points for tests only: they change how the event log of this process behaves.

#include <chrono>

#include "platform/thread.h"

namespace tavrel {

// How often repeats that go on are reported (a minute in the agent).
void set_repeat_report_interval(std::chrono::milliseconds interval);

// start_log_writer with another way to start its two threads, so that a test can make a start
// fail.
void start_log_writer_with(decltype(&platform::start_detached_thread) start_thread);

}  // namespace tavrel
