#include <string>
#include <vector>

#include "main/dispatch.h"
#include "platform/wide_text_windows.h"

// The wide entry point: the narrow argv of the C runtime is in the ANSI code page and loses
// every character outside it.
int wmain(int argc, wchar_t** argv) {
    std::vector<std::string> arguments;
    for (int i = 1; i < argc; ++i) {
        arguments.push_back(tavrel::platform::wide_to_utf8(argv[i]));
    }
    return tavrel::run_program(arguments);
}
