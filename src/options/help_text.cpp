#include "options/options.h"
#include "platform/system_family.h"

namespace tavrel {
namespace {

// The words that differ by system: Windows's auto-start methods and folders, or Linux's.
struct HelpWords {
    const char* usage;
    const char* list_printers;
    const char* journal_folder;
    const char* hidden;
    const char* autostart_title;
    const char* visible;
    const char* startup_folder;
    const char* no_fallback;
    const char* remove;
    const char* install_note;
};

constexpr HelpWords WINDOWS_WORDS{
    "Usage: tavrel-print-agent.exe [options]\n",
    "      --list-printers       List printers installed in Windows, then exit\n",
    "                            job-ids-<port>.journal in %LOCALAPPDATA%\\Tavrel)\n",
    "      --hidden              Hide the console window (used by auto-start)\n",
    "Starting automatically at logon (Windows):\n",
    "      --visible             With --install: keep a console window (see antivirus note)\n",
    "      --startup-folder      Force the Startup-folder method (never needs admin)\n",
    "      --no-fallback         With --install: fail instead of falling back to Startup\n",
    "      --remove              Remove everything the one-click install made: stop the\n"
    "                            agent, auto-start, log, install folder, Settings > Apps\n",
    "--install registers a Scheduled Task (needs administrator rights) and falls back\n"
    "to the user's Startup folder when it is refused, so no admin rights are required.\n"};

constexpr HelpWords LINUX_WORDS{
    "Usage: tavrel-print-agent [options]\n",
    "      --list-printers       List the printers of the print system (CUPS), then exit\n",
    "                            job-ids-<port>.journal in ~/.local/state/tavrel)\n",
    "      --hidden              Write nothing to the terminal (used by auto-start)\n",
    "Starting automatically at logon:\n",
    "      --visible             With --install: the auto-started agent also writes its\n"
    "                            log to its output (for the service: the user journal)\n",
    "      --startup-folder      Use the desktop's autostart entry, not a systemd service\n",
    "      --no-fallback         With --install: fail instead of falling back to the\n"
    "                            desktop's autostart entry\n",
    "      --remove              Stop the agent and remove its auto-start\n",
    "--install sets up a systemd user service (started now, at every logon and after a\n"
    "failure) and falls back to the desktop's autostart entry where no user manager\n"
    "runs. See it with: systemctl --user status tavrel-print-agent\n"};

std::string make_help_text(const HelpWords& words) {
    return std::string(
               "tavrel-print-agent \u2014 silent receipt printing for any browser\n"
               "\n") +
           words.usage +
           "\n"
           "Running the agent:\n"
           "  -p, --port <n>            Port to listen on (default 17777)\n"
           "  -t, --token <secret>      Require this value in the X-Tavrel-Print-Token header\n"
           "      --allow-origin <url>  Extra origin allowed to print (repeatable)\n" +
           words.list_printers +
           "      --log <file>          Also append the job log to this file (rotates)\n"
           "      --log-max-bytes <n>   Rotate the log at this size (default 1048576)\n"
           "      --journal <file>      Keep printed job ids here across restarts (default:\n" +
           words.journal_folder + words.hidden +
           "      --installed           Marks this run as background (affects the banner)\n"
           "\n" +
           words.autostart_title +
           "      --install             Start the agent automatically at logon\n" + words.visible +
           words.startup_folder + words.no_fallback +
           "      --status              Show the auto-start state, port check and recent log\n"
           "      --uninstall           Remove auto-start (keeps the log unless --purge)\n"
           "      --purge               With --uninstall: also delete the log file\n"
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
           "Environment: TAVREL_PRINT_AGENT_PORT, TAVREL_PRINT_AGENT_TOKEN,\n"
           "             TAVREL_PRINT_AGENT_ORIGINS (comma separated)\n";
}

}  // namespace

const std::string& help_text() {
    static const std::string text = make_help_text(
        platform::system_family() == platform::SystemFamily::windows ? WINDOWS_WORDS : LINUX_WORDS);
    return text;
}

}  // namespace tavrel
