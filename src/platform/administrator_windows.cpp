#include <windows.h>

#include "platform/administrator.h"

namespace tavrel::platform {
namespace {

struct AdministratorsSid {
    PSID sid = nullptr;
    AdministratorsSid() {
        SID_IDENTIFIER_AUTHORITY nt_authority = SECURITY_NT_AUTHORITY;
        if (!AllocateAndInitializeSid(&nt_authority, 2, SECURITY_BUILTIN_DOMAIN_RID,
                                      DOMAIN_ALIAS_RID_ADMINS, 0, 0, 0, 0, 0, 0, &sid))
            sid = nullptr;
    }
    ~AdministratorsSid() {
        if (sid != nullptr)
            FreeSid(sid);
    }
    AdministratorsSid(const AdministratorsSid&) = delete;
    AdministratorsSid& operator=(const AdministratorsSid&) = delete;
};

}  // namespace

bool has_administrator_rights() {
    // With no token given, CheckTokenMembership checks the thread's effective token, in which a
    // group kept for deny only (an administrator's filtered token without elevation) does not
    // count as a member ("CheckTokenMembership function",
    // https://learn.microsoft.com/windows/win32/api/securitybaseapi/nf-securitybaseapi-checktokenmembership).
    const AdministratorsSid administrators;
    if (administrators.sid == nullptr)
        return false;
    BOOL member = FALSE;
    return CheckTokenMembership(nullptr, administrators.sid, &member) && member;
}

}  // namespace tavrel::platform
