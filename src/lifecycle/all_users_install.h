#pragma once

#include <string>
#include <vector>

#include "options/options.h"

// --install --all-users and --remove --all-users: an administrator installs the agent once for
// every user of the machine (autostart/autostart.h, AllUsersAutostart, says where and how).
namespace tavrel {

// The arguments with which the all-users auto-start runs the agent: those of a user's own
// auto-start, without its log path (each user's agent writes into that user's own folder) and
// with --all-users, which tells the agent so.
std::vector<std::string> all_users_autostart_arguments(const AgentOptions& options);

// Copies the running program to the machine-wide place and sets up its start at every user's
// logon (and, on Windows, its entry in Settings > Apps). Refused without administrator rights.
// Reports through the job log; 0 when the start is in place.
int install_for_all_users_command(const AgentOptions& options);

// Removes all of it: the start, the Apps entry, the program and its folder (on Windows, where an
// agent in some user's session still runs the program, at the next restart). Agents running in
// users' sessions keep running until those users log off. 0 when nothing of it stays (apart
// from what the restart deletes).
int remove_for_all_users_command(const AgentOptions& options);

}  // namespace tavrel
