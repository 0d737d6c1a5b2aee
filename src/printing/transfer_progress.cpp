#include "printing/transfer_progress.h"

#include <atomic>

namespace tavrel {
namespace {

std::atomic<std::uint64_t> transfer_steps{0};

}  // namespace

void note_transfer_progress() noexcept {
    transfer_steps.fetch_add(1, std::memory_order_relaxed);
}

std::uint64_t transfer_progress() noexcept {
    return transfer_steps.load(std::memory_order_relaxed);
}

}  // namespace tavrel
