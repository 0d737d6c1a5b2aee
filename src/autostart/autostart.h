#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <vector>

// Starting the agent at logon: one interface over the methods of one kind of system. The program
// holds exactly one implementation, chosen when it is linked (autostart_methods() is alone in its
// file): the logon task, the Startup-folder launcher and the Run key in the Windows build; the
// systemd user service and the XDG autostart entry elsewhere. The commands that use it (--install,
// --uninstall, --status, --remove) and the agent's own report speak only to this interface.
namespace tavrel {

// What the user chose for an install.
struct AutostartChoices {
    // --startup-folder: at once the method that never needs rights (the Startup-folder launcher,
    // the autostart entry).
    bool no_rights_method = false;
    // --no-fallback: fail rather than fall back to that method.
    bool no_fallback = false;
    // The install changed the user's settings file: an agent the method keeps running restarts
    // to take them.
    bool settings_changed = false;
};

// The words of --help that differ by system.
struct HelpWords {
    const char* usage;
    const char* list_printers;
    const char* journal_folder;
    const char* hidden;
    const char* autostart_title;
    // The one-click install by name (empty where there is none).
    const char* setup;
    const char* visible;
    const char* startup_folder;
    const char* no_fallback;
    const char* remove;
    const char* install_note;
    const char* all_users;
};

// The lines of --status that name the methods in place, each ended by "\n" (empty when there is
// none), and whether one of them starts the agent at logon.
struct AutostartReport {
    std::string lines;
    bool in_place = false;
};

// Auto-start for every user of the machine, set up once by an administrator (--install
// --all-users): a machine-wide copy of the program and what starts it at each user's logon, in
// that user's session, as that user. A user's own auto-start (above) is left as it is.
struct AllUsersAutostart {
    // Why --install/--remove --all-users stop at once without the rights they need.
    std::string_view rights_refusal;
    // Whether the machine-wide install is listed in the system's list of programs (Settings >
    // Apps), so that it can be removed there.
    bool listed_in_apps = false;
    // Where the machine-wide copy of the program goes.
    std::string (*program_file)();
    // Sets up the start of `executable` with `arguments` at every user's logon, with messages in
    // the job log; 0 when it is in place.
    int (*install)(const std::string& executable, const std::vector<std::string>& arguments);
    // Removes that start, with messages; 1 when it stays.
    int (*remove)();
    // The --status lines about it, for any user of the machine; empty when there is none.
    AutostartReport (*report)();
    // Whether it is installed, from files alone (no program is run): cheap enough for every
    // start of the agent.
    bool (*installed_now)();
};

struct AutostartMethods {
    // How instructions to the user name this program.
    std::string_view program_file_name;
    // The banner's last line for an agent started by hand.
    std::string_view foreground_line;
    // What --uninstall adds about an agent that is running.
    std::string_view running_agent_note;
    HelpWords help;

    // Installs auto-start of `executable` with `arguments`, with messages in the job log; first
    // refuses texts that the methods cannot carry as written. 0 when a method is in place.
    int (*install)(const std::string& executable, const std::vector<std::string>& arguments,
                   const AutostartChoices& choices);
    // Removes every method of this system, with messages; 1 when the task or the service cannot
    // be removed.
    int (*remove)();
    AutostartReport (*report)();
    // A method whose files are in place now; file checks only, so cheap per request.
    bool (*in_place_now)();
    // In place now, or registered with the system (this may run a program).
    bool (*registered)();
    // What --status tells the user to run to start an agent that does not answer.
    std::string (*start_command)();
    // After a successful install: whether the method in place leaves the agent unstarted until
    // the next logon, so that --install starts it itself. None: --install never starts it.
    bool (*install_leaves_agent_unstarted)() = nullptr;
    // Starts the agent `executable` with `arguments` now, after an install or an upgrade, the way
    // the method in place starts it at logon and apart from this program (autostart/start_now.h);
    // gives, for the log, how it was started. None: the agent is started apart
    // (platform::start_detached), as the XDG autostart entry starts it at login.
    std::expected<std::string, std::string> (*start_now)(
        const std::string& executable, const std::vector<std::string>& arguments) = nullptr;
    // The auto-start for all users of this kind of system.
    const AllUsersAutostart& (*all_users)() = nullptr;
};

// This program's methods, chosen at link time.
const AutostartMethods& autostart_methods();

// The two implementations, for the choice above.
const AutostartMethods& windows_autostart();
const AutostartMethods& freedesktop_autostart();
const AllUsersAutostart& windows_all_users();
const AllUsersAutostart& freedesktop_all_users();

}  // namespace tavrel
