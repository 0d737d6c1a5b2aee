#pragma once

#include <string_view>

namespace tavrel::platform {

// Makes standard output carry UTF-8 bytes unchanged (no newline translation).
void prepare_console();

// Writes UTF-8 text to standard output and flushes it.
void write_stdout(std::string_view text);

// Keeps a click into the console window from freezing the process's console output: turns off
// QuickEdit (selecting text with the mouse), which holds every write until the selection ends, but
// only while this process is the console's only one. A console shared with the user's own prompt
// keeps its settings.
void keep_console_output_flowing();

// Whether the process runs where someone may be watching it and can end it by closing the window:
// on Linux, standard input or output is a terminal; on Windows, the process has a console window
// (an auto-started or detached agent has none).
[[nodiscard]] bool attached_to_terminal();

// Hides the console window the process owns, if any.
void hide_console_window();

// Leaves the console when this process alone is attached to it (the console Windows opened for
// it at logon or for a double click), which closes that console and its window, conhost's or
// Windows Terminal's alike. A console shared with the user's own shell is left as it is, window
// and all. Standard output and error go nowhere afterwards.
void detach_from_own_console();

}  // namespace tavrel::platform
