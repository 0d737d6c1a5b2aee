#pragma once

#include <expected>
#include <string>

// Whether this process may change what every user of the machine starts.
namespace tavrel::platform {

// Windows: the process runs with an elevated administrator token (the Administrators group is
// enabled in its token; with User Account Control a standard "Run" of an administrator's program
// carries the group for deny only, so that counts as no). Linux: the effective user is root.
[[nodiscard]] bool has_administrator_rights();

}  // namespace tavrel::platform
