// Who may hold a connection slot: this session's connections within the cap, those without their
// request only within a part of it, and other sessions' connections in a few slots of their own,
// shared out per session.
#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "http/connection_slots.h"

namespace tavrel {
namespace {

using Slot = std::shared_ptr<ConnectionSlot>;

TEST(ConnectionSlots, ConnectionsWithoutARequestTakeOnlyTheirPartOfThisSessionsSlots) {
    auto in_flight = std::make_shared<InFlightCounter>(0);
    ConnectionSlots slots(in_flight, SlotLimits{.own = 6, .own_waiting = 4});
    std::vector<Slot> held;
    for (int i = 0; i < 4; ++i) {
        auto slot = slots.take_own(false);
        ASSERT_TRUE(slot) << i;
        held.push_back(std::move(*slot));
    }
    auto refused = slots.take_own(false);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error(), OwnSlotRefusal::too_many_waiting);
    EXPECT_EQ(in_flight->load(), 4u);

    // One whose request has begun takes a slot of those kept free.
    auto arrived = slots.take_own(true);
    ASSERT_TRUE(arrived);
    held.push_back(std::move(*arrived));
    // A waiting connection whose request arrives makes room for another that waits.
    held.front()->request_arrived();
    held.front()->request_arrived();  // said twice, counted once
    auto waiting = slots.take_own(false);
    ASSERT_TRUE(waiting);
    held.push_back(std::move(*waiting));
    EXPECT_EQ(in_flight->load(), 6u);

    // Every slot is taken: refused whatever it brings.
    for (const bool request : {false, true}) {
        auto full = slots.take_own(request);
        ASSERT_FALSE(full);
        EXPECT_EQ(full.error(), OwnSlotRefusal::all_taken);
    }
    EXPECT_EQ(in_flight->load(), 6u);

    // A slot given back by a waiting connection is one a waiting connection may take again.
    held.pop_back();
    EXPECT_EQ(in_flight->load(), 5u);
    EXPECT_TRUE(slots.take_own(false));  // taken and given back at once
    held.clear();
    EXPECT_EQ(in_flight->load(), 0u);
    for (int i = 0; i < 4; ++i)
        held.push_back(*slots.take_own(false));
    EXPECT_FALSE(slots.take_own(false));
}

TEST(ConnectionSlots, OtherSessionsShareTheirFewSlotsAndNeverTakeThisSessions) {
    auto in_flight = std::make_shared<InFlightCounter>(0);
    ConnectionSlots slots(
        in_flight,
        SlotLimits{.own = 2, .own_waiting = 1, .other_sessions = 5, .per_other_session = 3});
    std::vector<Slot> held;
    for (int i = 0; i < 3; ++i) {
        auto slot = slots.take_other_session(1001);
        ASSERT_NE(slot, nullptr) << i;
        held.push_back(slot);
    }
    // That session's share is taken; another session still has its own.
    EXPECT_EQ(slots.take_other_session(1001), nullptr);
    for (int i = 0; i < 2; ++i) {
        auto slot = slots.take_other_session(1002);
        ASSERT_NE(slot, nullptr) << i;
        held.push_back(slot);
    }
    // All slots of other sessions are taken: a third session gets none either.
    EXPECT_EQ(slots.take_other_session(1003), nullptr);
    EXPECT_EQ(slots.take_other_session(1002), nullptr);
    // This session's slots are untouched by them.
    EXPECT_EQ(in_flight->load(), 0u);
    auto own = slots.take_own(false);
    ASSERT_TRUE(own);
    EXPECT_EQ(in_flight->load(), 1u);

    // Given back, a slot goes to whoever asks next within its share.
    held.erase(held.begin());  // one of 1001's
    auto third = slots.take_other_session(1003);
    EXPECT_NE(third, nullptr);
    EXPECT_EQ(slots.take_other_session(1002), nullptr);
    held.clear();
    third.reset();
    // All given back: a session's share is whole again.
    for (int i = 0; i < 3; ++i) {
        held.push_back(slots.take_other_session(1003));
        EXPECT_NE(held.back(), nullptr) << i;
    }
    EXPECT_EQ(slots.take_other_session(1003), nullptr);
    EXPECT_NE(slots.take_other_session(1004), nullptr);
    own->reset();
    EXPECT_EQ(in_flight->load(), 0u);
}

}  // namespace
}  // namespace tavrel
