#include <unistd.h>

#include <cstdio>

#include "platform/console.h"

namespace tavrel::platform {

void prepare_console() {}

void write_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// A terminal has no selection mode that stops the program's output.
void keep_console_output_flowing() {}

bool attached_to_terminal() {
    return ::isatty(STDIN_FILENO) == 1 || ::isatty(STDOUT_FILENO) == 1;
}

// A terminal has no window of its own to hide.
void hide_console_window() {}

// The terminal belongs to the user's shell; the agent never closes it.
void detach_from_own_console() {}

}  // namespace tavrel::platform
