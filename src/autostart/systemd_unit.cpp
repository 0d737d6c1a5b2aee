#include "autostart/systemd_unit.h"

namespace tavrel {

std::string systemd_quote_argument(std::string_view text) {
    std::string quoted = "\"";
    for (const char c : text) {
        switch (c) {
            case '\\':
            case '"':
                quoted += '\\';
                quoted += c;
                break;
            case '%':
                quoted += "%%";
                break;
            case '$':
                quoted += "$$";
                break;
            default:
                quoted += c;
        }
    }
    return quoted + "\"";
}

std::string systemd_unit_text(const std::string& executable,
                              const std::vector<std::string>& arguments) {
    std::string command = systemd_quote_argument(executable);
    for (const auto& argument : arguments) {
        command += ' ';
        command += systemd_quote_argument(argument);
    }
    return "[Unit]\n"
           "Description=Tavrel POS print agent - silent receipt printing for browser tabs\n"
           // A start and three restarts a minute at most, as the logon task on Windows: an
           // agent that cannot start (another one holds the port) must not start every 5 s
           // for ever, each time pushing receipts' lines out of the log.
           "StartLimitIntervalSec=60\n"
           "StartLimitBurst=4\n"
           "\n"
           "[Service]\n"
           "ExecStart=" +
           command +
           "\n"
           "Restart=on-failure\n"
           "RestartSec=5\n"
           "\n"
           "[Install]\n"
           "WantedBy=default.target\n";
}

}  // namespace tavrel
