#include <unistd.h>

#include "platform/administrator.h"

namespace tavrel::platform {

bool has_administrator_rights() {
    return ::geteuid() == 0;
}

}  // namespace tavrel::platform
