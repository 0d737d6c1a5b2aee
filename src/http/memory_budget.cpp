#include "http/memory_budget.h"

#include <utility>

namespace tavrel {

bool MemoryBudget::take(std::size_t bytes) {
    std::size_t used = in_use_.load();
    do {
        if (bytes > capacity_ - used)
            return false;
    } while (!in_use_.compare_exchange_weak(used, used + bytes));
    return true;
}

MemoryReservation::MemoryReservation(MemoryReservation&& other) noexcept
    : budget_(std::exchange(other.budget_, nullptr)), bytes_(std::exchange(other.bytes_, 0)) {}

MemoryReservation& MemoryReservation::operator=(MemoryReservation&& other) noexcept {
    if (this != &other) {
        release();
        budget_ = std::exchange(other.budget_, nullptr);
        bytes_ = std::exchange(other.bytes_, 0);
    }
    return *this;
}

std::optional<MemoryReservation> MemoryReservation::try_take(MemoryBudget& budget,
                                                             std::size_t bytes) {
    if (!budget.take(bytes))
        return std::nullopt;
    return MemoryReservation(budget, bytes);
}

bool MemoryReservation::try_grow(std::size_t bytes) {
    if (budget_ == nullptr || !budget_->take(bytes))
        return false;
    bytes_ += bytes;
    return true;
}

void MemoryReservation::release() {
    if (budget_ != nullptr) {
        budget_->give_back(bytes_);
        budget_ = nullptr;
        bytes_ = 0;
    }
}

}  // namespace tavrel
