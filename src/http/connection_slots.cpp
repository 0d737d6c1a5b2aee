#include "http/connection_slots.h"

#include <algorithm>
#include <mutex>
#include <new>
#include <vector>

namespace tavrel {

class SlotTable {
  public:
    SlotTable(std::shared_ptr<InFlightCounter> in_flight, SlotLimits limits)
        : in_flight_(std::move(in_flight)), limits_(limits) {
        // Made whole now, so that giving a slot back never needs memory.
        others_.reserve(limits_.other_sessions);
    }

    std::expected<void, OwnSlotRefusal> take_own(bool request_arrived) {
        const std::lock_guard lock(mutex_);
        if (in_flight_->load() >= limits_.own)
            return std::unexpected(OwnSlotRefusal::all_taken);
        if (!request_arrived && waiting_ >= limits_.own_waiting)
            return std::unexpected(OwnSlotRefusal::too_many_waiting);
        in_flight_->fetch_add(1);
        if (!request_arrived)
            ++waiting_;
        return {};
    }

    bool take_other_session(platform::SessionKey owner) {
        const std::lock_guard lock(mutex_);
        if (other_total_ >= limits_.other_sessions)
            return false;
        const auto entry = find(owner);
        if (entry != others_.end() && entry->count >= limits_.per_other_session)
            return false;
        if (entry == others_.end())
            others_.push_back(OwnerCount{owner, 1});  // within the capacity reserved
        else
            ++entry->count;
        ++other_total_;
        return true;
    }

    void give_back(const std::optional<platform::SessionKey>& other, bool waiting) noexcept {
        const std::lock_guard lock(mutex_);
        if (other) {
            const auto entry = find(*other);
            if (entry != others_.end() && --entry->count == 0) {
                *entry = others_.back();
                others_.pop_back();
            }
            --other_total_;
            return;
        }
        if (waiting)
            --waiting_;
        in_flight_->fetch_sub(1);
    }

    void request_arrived() noexcept {
        const std::lock_guard lock(mutex_);
        --waiting_;
    }

  private:
    struct OwnerCount {
        platform::SessionKey owner = 0;
        std::size_t count = 0;
    };

    std::vector<OwnerCount>::iterator find(platform::SessionKey owner) {
        return std::find_if(others_.begin(), others_.end(),
                            [&](const OwnerCount& entry) { return entry.owner == owner; });
    }

    std::mutex mutex_;
    std::shared_ptr<InFlightCounter> in_flight_;
    SlotLimits limits_;
    std::size_t waiting_ = 0;
    std::size_t other_total_ = 0;
    std::vector<OwnerCount> others_;  // the sessions holding slots, one entry each
};

ConnectionSlot::~ConnectionSlot() {
    table_->give_back(other_, waiting_);
}

void ConnectionSlot::request_arrived() noexcept {
    if (!waiting_)
        return;
    waiting_ = false;
    table_->request_arrived();
}

ConnectionSlots::ConnectionSlots(std::shared_ptr<InFlightCounter> in_flight, SlotLimits limits)
    : table_(std::make_shared<SlotTable>(std::move(in_flight), limits)) {}

std::expected<std::shared_ptr<ConnectionSlot>, OwnSlotRefusal> ConnectionSlots::take_own(
    bool request_arrived) {
    if (auto taken = table_->take_own(request_arrived); !taken)
        return std::unexpected(taken.error());
    // Made only after the count, so a refused connection costs no memory; should making it fail,
    // the slot goes back.
    try {
        return std::make_shared<ConnectionSlot>(table_, std::nullopt, !request_arrived);
    } catch (const std::bad_alloc&) {
        table_->give_back(std::nullopt, !request_arrived);
        throw;
    }
}

std::shared_ptr<ConnectionSlot> ConnectionSlots::take_other_session(platform::SessionKey owner) {
    if (!table_->take_other_session(owner))
        return nullptr;
    try {
        return std::make_shared<ConnectionSlot>(table_, owner, false);
    } catch (const std::bad_alloc&) {
        table_->give_back(owner, false);
        throw;
    }
}

}  // namespace tavrel
