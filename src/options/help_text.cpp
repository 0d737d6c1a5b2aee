#include "autostart/autostart.h"
#include "options/options.h"

namespace tavrel {
namespace {

std::string make_help_text(const HelpWords& words) {
    return std::string(
               "tavrel-print-agent \u2014 silent receipt printing for any browser\n"
               "\n") +
           words.usage +
           "\n"
           "Running the agent:\n"
           "  -p, --port <n>            Port to listen on (default 17777)\n"
           "      --port-count <n>      Ports from --port on that the agents of a terminal\n"
           "                            server's sessions share (default 100: 17777-17876)\n"
           "  -t, --token <secret>      Require this value in the X-Tavrel-Print-Token header\n"
           "      --allow-origin <url>  Extra origin allowed to print (repeatable)\n" +
           words.list_printers +
           "      --log <file>          Also append the job log to this file (rotates)\n"
           "      --log-max-bytes <n>   Rotate the log at this size (default 1048576)\n"
           "      --journal <file>      Keep printed job ids here across restarts (default:\n" +
           words.journal_folder + words.hidden +
           "      --installed           Marks this run as background (affects the banner)\n"
           "\n" +
           words.autostart_title + words.setup +
           "      --install             Start the agent automatically at logon\n" + words.visible +
           words.startup_folder + words.no_fallback +
           "      --status              Show the auto-start state, port check and recent log\n"
           "      --uninstall           Remove auto-start (keeps the log unless --purge)\n"
           "      --purge               With --uninstall: also delete the log file\n" +
           words.all_users +
           "\n"
           "Stopping and removing:\n"
           "      --stop                Stop the agent of this user on the port; prints under\n"
           "                            way finish first\n" +
           words.remove +
           "\n"
           "  -h, --help                Show this help\n"
           "  -V, --version             Show the version and vendor info, then exit\n"
           "\n" +
           words.install_note +
           "\n"
           "Settings file: print-agent.conf in %LOCALAPPDATA%\\Tavrel (Windows), else in\n"
           "  $XDG_CONFIG_HOME/tavrel or ~/.config/tavrel: \"key = value\" lines with the\n"
           "  keys port, port-count, token, origins (comma separated), log, log-max-bytes,\n"
           "  journal. --install writes it; a running agent takes a new token and origins\n"
           "  from the next request. The machine policy (HKLM\\SOFTWARE\\Policies\\Tavrel\\\n"
           "  PrintAgent, /etc/tavrel/print-agent.conf) wins over the command line, which\n"
           "  wins over the environment, which wins over the file (README section\n"
           "  \"Settings file and machine policy\").\n"
           "\n"
           "Environment: TAVREL_PRINT_AGENT_PORT, TAVREL_PRINT_AGENT_PORT_COUNT,\n"
           "             TAVREL_PRINT_AGENT_TOKEN,\n"
           "             TAVREL_PRINT_AGENT_ORIGINS (comma separated)\n";
}

}  // namespace

const std::string& help_text() {
    static const std::string text = make_help_text(autostart_methods().help);
    return text;
}

}  // namespace tavrel
