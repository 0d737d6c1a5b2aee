#include "platform/system_family.h"

// Alone in its file: a test program links its own definition to run the Windows auto-start flow
// on Linux, and the linker then never takes this one from the library.
namespace tavrel::platform {

SystemFamily system_family() {
    return SystemFamily::freedesktop;
}

}  // namespace tavrel::platform
