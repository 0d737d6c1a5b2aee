#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "text/command_line.h"
#include "text/xml_escape.h"

namespace tavrel {

// The logon task's definition (Task Scheduler schema 1.2), lines ended by "\n". The trigger and
// the principal name `user` ("DOMAIN\user"): a logon trigger without a user fires at every
// user's logon, and only an administrator may register that.
std::string task_definition_xml(std::string_view executable,
                                const std::vector<std::string>& arguments, std::string_view user);

// The well-known SID of the local Users group (BUILTIN\Users), of which every interactive user is
// a member: the same on every Windows, whatever its language.
inline constexpr std::string_view USERS_GROUP_SID = "S-1-5-32-545";

// The all-users logon task's definition: the same settings and action, a logon trigger without a
// user and the Users group as the principal, so the task starts the agent in each user's session
// at that user's logon, as that user. Only an administrator may register it.
std::string all_users_task_definition_xml(std::string_view executable,
                                          const std::vector<std::string>& arguments);

// The definition file's bytes: the UTF-16LE byte-order mark and the text in UTF-16LE, as its
// declaration encoding="UTF-16" promises.
std::string task_definition_file_bytes(std::string_view text);

// What this program reads back from a registered task's definition.
struct TaskDefinitionFacts {
    // The principal's <UserId>: "DOMAIN\user" as we write it, or the SID a definition made
    // elsewhere may carry; empty for a principal that names a group.
    std::string principal_user;
    // The first <Exec>'s <Command>, without quotes around it.
    std::string command;
};

// The definition in what `schtasks /Query /TN NAME /XML` printed, as UTF-8. The tool's output
// is taken as UTF-16LE when it looks like it (a byte-order mark, or NULs as every second byte of
// "<?"), as UTF-8 after a UTF-8 byte-order mark, and otherwise in the console's code page like
// its other output, whatever encoding the XML declaration claims.
std::string task_definition_text(std::string_view output);

// The facts of a task definition; none when the text holds no <Task> element (Wine's tool
// prints nothing for /Query and still exits with 0).
std::optional<TaskDefinitionFacts> read_task_definition(std::string_view text);

// Whether a principal's UserId names this user: the account as "DOMAIN\user" (letter case
// ignored, as Windows does for account names) or the user's SID.
bool names_user(std::string_view user_id, std::string_view account, std::string_view sid);

// Whether a task's command runs the program file `executable`; Windows paths ignore letter case.
bool runs_program(std::string_view command, std::string_view executable);

// The first text holding a control character (a line break, a NUL, ...): such a text cannot be
// written into the launcher script or the task definition without changing what they run.
std::optional<std::size_t> first_unsafe_text(const std::vector<std::string>& texts);

// The first text holding a "%": Windows Script Host's Run and the Task Scheduler expand %NAME% in
// the command and its arguments, so such a text would not reach the agent as written.
std::optional<std::size_t> first_text_with_percent(const std::vector<std::string>& texts);

// Names texts[index] of the executable path followed by its arguments for a refusal, without
// repeating the value (it may be the token): "the executable path", "the value of --token", "an
// argument".
std::string text_description(const std::vector<std::string>& texts, std::size_t index);

}  // namespace tavrel
