#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"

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
// always. Without this, callers write their lines themselves (short-lived commands).
void start_log_writer();

// Returns once every line logged before the call is in the file (waiting for it at most 10 s),
// and the console has had up to a second to show them; a pending repeat report is written first.
// Runs at exit too.
void flush_job_log();

// How often repeats that go on are reported (a minute); for tests.
void set_repeat_report_interval(std::chrono::milliseconds interval);

// A threshold of 0 means the default; no path means console only.
void configure_job_log(const std::optional<std::string>& path, std::uint64_t max_bytes);

std::optional<std::string> current_log_file();

// Turns the console echo off for the rest of the process.
void set_log_quiet();

// Text from a client (a document or printer name, a header) made safe for one log line: control
// characters become \n, \r, \t, \xNN (C0 and DEL) or \u00NN (C1), and the Unicode line and
// paragraph separators and bidirectional controls become \uNNNN, so a page can neither split an
// event over several lines (in any viewer), reorder what an admin reads, nor send escape sequences
// to the console. Other text stays unchanged.
std::string log_escape(std::string_view text);

// Page text for a log line: cut to an excerpt (text/excerpt.h), then escaped.
std::string log_excerpt(std::string_view text);

// "[YYYY-MM-DD HH:MM:SS] {message}"
std::string format_log_line(const platform::LocalTime& time, std::string_view message);

// The companion the log rotates to: its extension replaced by "log.1".
std::string rotated_log_path(const std::string& path);

}  // namespace tavrel
