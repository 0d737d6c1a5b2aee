#include "platform/user_account.h"

#include <windows.h>
// After windows.h, whose types it uses.
#define SECURITY_WIN32
#include <secext.h>

#include "platform/environment.h"
#include "platform/os_error.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {

// NameSamCompatible is the "DOMAIN\user" form that a logon trigger's and a principal's UserId
// take ("MyDomain\MyName", LogonTrigger.UserId, learn.microsoft.com). Without the secur32 answer
// (rare: a broken security package) the variables Windows sets at logon give the same form.
std::expected<std::string, std::string> current_user_account() {
    ULONG size = 0;
    GetUserNameExW(NameSamCompatible, nullptr, &size);
    if (size > 0) {
        std::wstring name(size, L'\0');
        if (GetUserNameExW(NameSamCompatible, name.data(), &size)) {
            name.resize(size);
            return wide_to_utf8(name);
        }
    }
    const auto error = static_cast<int>(GetLastError());
    const auto domain = environment_variable("USERDOMAIN");
    const auto user = environment_variable("USERNAME");
    if (domain && user && !domain->empty() && !user->empty()) {
        return *domain + "\\" + *user;
    }
    return std::unexpected(os_error_text(error));
}

}  // namespace tavrel::platform
