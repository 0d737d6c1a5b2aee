#include <csignal>
#include <string>
#include <vector>

#include "main/dispatch.h"

int main(int argc, char** argv) {
    // A client that goes away mid-response must give a send error, not end the process.
    std::signal(SIGPIPE, SIG_IGN);
    std::vector<std::string> arguments(argv + (argc > 0 ? 1 : 0), argv + argc);
    return tavrel::run_program(arguments);
}
