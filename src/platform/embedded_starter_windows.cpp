#include <windows.h>

#include "platform/embedded_starter.h"

namespace tavrel::platform {

std::optional<std::string_view> embedded_starter() {
    // The number resources/version.rc.in gives the starter.
    constexpr WORD STARTER_RESOURCE = 10;
    // A module's resources stay mapped as long as the module: nothing to free ("LoadResource
    // function", learn.microsoft.com/windows/win32/api/libloaderapi/nf-libloaderapi-loadresource).
    const HRSRC found = FindResourceW(nullptr, MAKEINTRESOURCEW(STARTER_RESOURCE), RT_RCDATA);
    if (found == nullptr)
        return std::nullopt;
    const DWORD size = SizeofResource(nullptr, found);
    const HGLOBAL loaded = LoadResource(nullptr, found);
    const void* bytes = loaded != nullptr ? LockResource(loaded) : nullptr;
    if (bytes == nullptr || size == 0)
        return std::nullopt;
    return std::string_view(static_cast<const char*>(bytes), size);
}

}  // namespace tavrel::platform
