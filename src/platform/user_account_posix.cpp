#include "platform/user_account.h"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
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

}  // namespace tavrel::platform
