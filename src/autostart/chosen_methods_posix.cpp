#include "autostart/autostart.h"

// Alone in its file: a test program links its own definition to run another system's auto-start
// flow, and the linker then never takes this one from the library.
namespace tavrel {

const AutostartMethods& autostart_methods() {
    return freedesktop_autostart();
}

}  // namespace tavrel
