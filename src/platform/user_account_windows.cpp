#include "platform/user_account.h"

#include <windows.h>
// After windows.h, whose types it uses.
#define SECURITY_WIN32
#include <sddl.h>
#include <secext.h>

#include <vector>

#include "platform/environment.h"
#include "platform/handles_windows.h"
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

namespace tavrel::platform {

// The user of this process's own token: the account the process really runs as, whatever
// the environment says.
std::expected<std::string, OsError> current_user_sid() {
    KernelHandle token;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, token.replace())) {
        return std::unexpected(last_os_error("OpenProcessToken"));
    }
    DWORD size = 0;
    GetTokenInformation(token.get(), TokenUser, nullptr, 0, &size);
    if (size == 0) {
        return std::unexpected(last_os_error("GetTokenInformation"));
    }
    // operator new aligns the buffer for any object, TOKEN_USER included.
    std::vector<unsigned char> buffer(size);
    if (!GetTokenInformation(token.get(), TokenUser, buffer.data(), size, &size)) {
        return std::unexpected(last_os_error("GetTokenInformation"));
    }
    const auto* user = reinterpret_cast<const TOKEN_USER*>(buffer.data());
    LocalWideText text;
    if (!ConvertSidToStringSidW(user->User.Sid, text.replace())) {
        return std::unexpected(last_os_error("ConvertSidToStringSidW"));
    }
    return wide_to_utf8(text.get());
}

}  // namespace tavrel::platform
