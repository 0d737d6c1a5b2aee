#include "platform/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <vector>

#include "platform/os_error.h"

namespace tavrel::platform {

std::expected<std::string, std::string> current_user_account() {
    std::vector<char> buffer(16384);
    passwd entry{};
    passwd* found = nullptr;
    const int error = ::getpwuid_r(::geteuid(), &entry, buffer.data(), buffer.size(), &found);
    if (found == nullptr) {
        return std::unexpected(os_error_text(error != 0 ? error : ENOENT));
    }
    return std::string(found->pw_name);
}

// Samba's "Unix Users" authority S-1-22-1 maps a uid to a SID this way; it is what a Windows
// machine sees for this account over SMB.
std::expected<std::string, OsError> current_user_sid() {
    return "S-1-22-1-" + std::to_string(::geteuid());
}

}  // namespace tavrel::platform
