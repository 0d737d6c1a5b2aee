// Linked into a build of the agent for Linux, ahead of the library: the program then walks the
// Windows auto-start flow (logon task, Startup-folder launcher) with the Linux platform calls, so
// that the flow's every message can be checked here against a stand-in task-scheduler tool. The
// real Windows program walks the same flow under Wine (tests/wine/autostart_test.sh).
#include "autostart/autostart.h"

namespace tavrel {

const AutostartMethods& autostart_methods() {
    return windows_autostart();
}

}  // namespace tavrel
