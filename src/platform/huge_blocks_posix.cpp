// The agent's own allocation function (this file is linked into the agent executable only).
//
// A large print job needs a few buffers of several MiB (the body, the decoded text, the print
// data), each mapped for the job and given back afterwards. Touching fresh memory page by page
// costs a page fault per 4 KiB, which on virtual machines adds tens of milliseconds to a 4 MiB job;
// the same memory in 2 MiB transparent huge pages takes one fault per 2 MiB. Such blocks are
// therefore aligned to 2 MiB and marked for huge pages. Every block still comes from malloc, so the
// library's operator delete (free) releases it as usual.
#include <stdlib.h>
#include <sys/mman.h>

#include <cstddef>
#include <new>

namespace {

constexpr std::size_t HUGE_PAGE_BYTES = 2 * 1024 * 1024;
constexpr std::size_t HUGE_BLOCK_BYTES = 1024 * 1024;

void* allocate_huge_block(std::size_t size) {
    void* block = nullptr;
    if (posix_memalign(&block, HUGE_PAGE_BYTES, size) != 0)
        return nullptr;
#ifdef MADV_HUGEPAGE
    // A refusal only costs speed.
    (void)madvise(block, size, MADV_HUGEPAGE);
#endif
    return block;
}

}  // namespace

void* operator new(std::size_t size) {
    void* block =
        size >= HUGE_BLOCK_BYTES ? allocate_huge_block(size) : std::malloc(size ? size : 1);
    if (block == nullptr)
        throw std::bad_alloc();
    return block;
}
