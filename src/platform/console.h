#pragma once

#include <string_view>

namespace tavrel::platform {

// Makes standard output carry UTF-8 bytes unchanged (no newline translation).
void prepare_console();

// Writes UTF-8 text to standard output and flushes it.
void write_stdout(std::string_view text);

// Hides the console window the process owns, if any.
void hide_console_window();

}  // namespace tavrel::platform
