#include <malloc.h>

#include "platform/memory.h"

namespace tavrel::platform {

void return_large_blocks_to_system() {
    // glibc raises its mmap threshold after the first large free, after which multi-megabyte
    // buffers come from the heap arenas of the connection threads and stay resident. A fixed
    // threshold keeps every block above it in its own mapping, unmapped on free.
#ifdef M_MMAP_THRESHOLD
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
#endif
}

}  // namespace tavrel::platform
