#pragma once

#include <expected>
#include <string>

namespace tavrel::platform {

// The account of the user running this process, in the form the system's own tools name it:
// on Windows "DOMAIN\user" (or "COMPUTER\user" for a local account), on Linux the login name.
// The error is the system's error text.
[[nodiscard]] std::expected<std::string, std::string> current_user_account();

}  // namespace tavrel::platform
