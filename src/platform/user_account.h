#pragma once

#include <expected>
#include <string>

#include "platform/os_error.h"

namespace tavrel::platform {

// The account of the user running this process, in the form the system's own tools name it:
// on Windows "DOMAIN\user" (or "COMPUTER\user" for a local account), on Linux the login name.
// The error is the system's error text.
[[nodiscard]] std::expected<std::string, std::string> current_user_account();

// The security identifier of the user running this process as text ("S-1-5-21-...-1001" on
// Windows), which stays the same when the account is renamed and tells two users of one
// terminal server apart. Linux has no SIDs: there it is the form Samba gives a Unix user,
// "S-1-22-1-{uid}", so that code naming things per user reads the same on both.
[[nodiscard]] std::expected<std::string, OsError> current_user_sid();

}  // namespace tavrel::platform
