#include "platform/memory.h"

namespace tavrel::platform {

// The Windows heap already gives blocks of more than about 512 KiB their own virtual allocation,
// released on free.
void return_large_blocks_to_system() {}

}  // namespace tavrel::platform
