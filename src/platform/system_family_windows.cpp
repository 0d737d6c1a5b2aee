#include "platform/system_family.h"

namespace tavrel::platform {

SystemFamily system_family() {
    return SystemFamily::windows;
}

}  // namespace tavrel::platform
