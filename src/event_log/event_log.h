#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"

// The agent's event log: every event of the running agent and of the install and removal commands
// (the banner, refused pages and requests, print results) becomes one time-stamped line, echoed to
// the console and appended to the log file, which rotates by size. Page text enters a line through
// text/log_escape.h.
namespace tavrel {

// One time-stamped line to the console (unless quiet) and to the log file (if configured).
// Callable from any thread; never fails. A message equal to the one before it is not written
// again: the next different message, or a minute of repeats, is preceded by one line "last message
// repeated N times".
void log_line(std::string_view message);

// The outcome of a print: never folded into a repeat, and never dropped on the way to the file.
void log_print_result(std::string_view message);

// From now on lines go through a bounded queue to writer threads (one for the console, one for
// the file), so a console nobody reads, or a console window with text selected in it, never holds
// up a caller. When the console falls behind, its oldest lines are dropped and a later line says
// how many; the file gets every line unless it falls far behind itself, and every print result
// always. Without this, callers write their lines themselves (short-lived commands), as they go
// on doing when either thread cannot be started: the two run together or not at all.
void start_log_writer();

// Returns once every line logged before the call is in the file (waiting for it at most 10 s),
// and the console has had up to a second to show them; a pending repeat report is written first.
// Runs at exit too.
void flush_event_log();

// A threshold of 0 means the default; no path means console only.
void configure_event_log(const std::optional<std::string>& path, std::uint64_t max_bytes);

std::optional<std::string> current_log_file();

// Turns the console echo off for the rest of the process.
void set_log_quiet();

// "[YYYY-MM-DD HH:MM:SS] {message}"
std::string format_log_line(const platform::LocalTime& time, std::string_view message);

// The companion the log rotates to: its extension replaced by "log.1".
std::string rotated_log_path(const std::string& path);

}  // namespace tavrel
