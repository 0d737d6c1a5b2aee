#include "printing/transfer_progress.h"

#include <atomic>

namespace tavrel {
namespace {

std::atomic<std::uint64_t> moved{0};

}  // namespace

void note_transfer_progress() noexcept {
    moved.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t transfer_progress() noexcept {
    return moved.load(std::memory_order_relaxed);
}

}  // namespace tavrel
