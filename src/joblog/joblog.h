#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/local_time.h"

namespace tavrel {

// One time-stamped line to the console (unless quiet) and to the log file (if configured).
// Callable from any thread; never fails.
void log_line(std::string_view message);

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
