#include "options/options.h"

namespace tavrel {

const std::string& help_text() {
    static const std::string text =
        "tavrel-print-agent \u2014 silent receipt printing for any browser\n"
        "\n"
        "Usage: tavrel-print-agent.exe [options]\n"
        "\n"
        "Running the agent:\n"
        "  -p, --port <n>            Port to listen on (default 17777)\n"
        "  -t, --token <secret>      Require this value in the X-Tavrel-Print-Token header\n"
        "      --allow-origin <url>  Extra origin allowed to print (repeatable)\n"
        "      --list-printers       List printers installed in Windows, then exit\n"
        "      --log <file>          Also append the job log to this file (rotates)\n"
        "      --log-max-bytes <n>   Rotate the log at this size (default 1048576)\n"
        "      --journal <file>      Keep printed job ids here across restarts (default:\n"
        "                            job-ids-<port>.journal in %LOCALAPPDATA%\\Tavrel)\n"
        "      --hidden              Hide the console window (used by auto-start)\n"
        "      --installed           Marks this run as background (affects the banner)\n"
        "\n"
        "Starting automatically at logon (Windows):\n"
        "      --install             Start the agent automatically at logon\n"
        "      --visible             With --install: keep a console window (see antivirus note)\n"
        "      --startup-folder      Force the Startup-folder method (never needs admin)\n"
        "      --no-fallback         With --install: fail instead of falling back to Startup\n"
        "      --status              Show the auto-start state, port check and recent log\n"
        "      --uninstall           Remove auto-start (keeps the log unless --purge)\n"
        "      --purge               With --uninstall: also delete the log file\n"
        "\n"
        "Stopping and removing:\n"
        "      --stop                Stop the agent of this user on the port; prints under\n"
        "                            way finish first\n"
        "      --remove              Remove everything the one-click install made: stop the\n"
        "                            agent, auto-start, log, install folder, Settings > Apps\n"
        "\n"
        "  -h, --help                Show this help\n"
        "  -V, --version             Show the version and vendor info, then exit\n"
        "\n"
        "--install registers a Scheduled Task (needs administrator rights) and falls back\n"
        "to the user's Startup folder when it is refused, so no admin rights are required.\n"
        "\n"
        "Environment: TAVREL_PRINT_AGENT_PORT, TAVREL_PRINT_AGENT_TOKEN,\n"
        "             TAVREL_PRINT_AGENT_ORIGINS (comma separated)\n";
    return text;
}

}  // namespace tavrel
