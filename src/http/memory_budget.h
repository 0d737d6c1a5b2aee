#pragma once

#include <atomic>
#include <cstddef>
#include <optional>
#include <string_view>

namespace tavrel {

// What all requests together may hold in memory for bodies, parsed documents and print data. Each
// request reserves before it allocates, so many large requests at once cannot exhaust the machine.
// The costliest single request, a 4 MiB body of one-digit numbers, needs about 140 MiB by the JSON
// reader's bound, and must still fit.
inline constexpr std::size_t REQUEST_MEMORY_BUDGET_BYTES = 160 * 1024 * 1024;

inline constexpr std::string_view BUSY_MESSAGE =
    "The agent is busy with other large print jobs; try again in a moment.";

class MemoryBudget {
  public:
    explicit MemoryBudget(std::size_t capacity) : capacity_(capacity) {}
    MemoryBudget(const MemoryBudget&) = delete;
    MemoryBudget& operator=(const MemoryBudget&) = delete;

    std::size_t capacity() const { return capacity_; }
    std::size_t in_use() const { return in_use_.load(); }

  private:
    friend class MemoryReservation;
    bool take(std::size_t bytes);
    void give_back(std::size_t bytes) { in_use_.fetch_sub(bytes); }

    const std::size_t capacity_;
    std::atomic<std::size_t> in_use_{0};
};

// Bytes taken from a budget, given back when the reservation goes away.
class MemoryReservation {
  public:
    MemoryReservation() = default;
    MemoryReservation(MemoryReservation&& other) noexcept;
    MemoryReservation& operator=(MemoryReservation&& other) noexcept;
    MemoryReservation(const MemoryReservation&) = delete;
    MemoryReservation& operator=(const MemoryReservation&) = delete;
    ~MemoryReservation() { release(); }

    // Nothing when the budget cannot spare `bytes` now.
    static std::optional<MemoryReservation> try_take(MemoryBudget& budget, std::size_t bytes);
    // Nothing taken yet; grows with `try_grow` as the memory is needed.
    static MemoryReservation empty(MemoryBudget& budget) { return MemoryReservation(budget, 0); }
    // Takes `bytes` more from the same budget; false (and nothing taken) when it cannot spare them.
    bool try_grow(std::size_t bytes);
    std::size_t bytes() const { return bytes_; }
    void release();

  private:
    MemoryReservation(MemoryBudget& budget, std::size_t bytes) : budget_(&budget), bytes_(bytes) {}

    MemoryBudget* budget_ = nullptr;
    std::size_t bytes_ = 0;
};

}  // namespace tavrel
