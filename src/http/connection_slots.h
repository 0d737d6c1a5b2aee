#pragma once

#include <atomic>
#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

#include "agent_constants.h"
#include "platform/connection_owner.h"

namespace tavrel {

using InFlightCounter = std::atomic<std::size_t>;

// Of this session's slots, how many connections may hold while their request has not arrived. A
// page sends its request as soon as it is connected; a local program that opens connections and
// sends nothing (a connection pool kept warm, a stuck client) would otherwise hold every slot for
// the 15 seconds each may wait, and the till could not print. The rest are kept for connections
// whose request is there when they are accepted.
inline constexpr std::size_t WAITING_SLOTS = 48;
static_assert(WAITING_SLOTS < MAX_IN_FLIGHT);
// Connections of other users' sessions never take this session's slots: they get a few of their
// own, and each of those users at most a part of them, so that one user's program cannot keep the
// others' pages from the refusal that names their own agent's port (beyond the slots, the accept
// loop refuses at once, without it).
inline constexpr std::size_t OTHER_SESSION_SLOTS = 8;
inline constexpr std::size_t OTHER_SESSION_SLOTS_PER_OWNER = 4;

struct SlotLimits {
    std::size_t own = MAX_IN_FLIGHT;
    std::size_t own_waiting = WAITING_SLOTS;
    std::size_t other_sessions = OTHER_SESSION_SLOTS;
    std::size_t per_other_session = OTHER_SESSION_SLOTS_PER_OWNER;
};

class SlotTable;

// One connection's slot, given back when the connection lets go of it.
class ConnectionSlot {
  public:
    ConnectionSlot(std::shared_ptr<SlotTable> table, std::optional<platform::SessionKey> other,
                   bool waiting) noexcept
        : table_(std::move(table)), other_(other), waiting_(waiting) {}
    ~ConnectionSlot();
    ConnectionSlot(const ConnectionSlot&) = delete;
    ConnectionSlot& operator=(const ConnectionSlot&) = delete;

    // The request has arrived: the slot no longer counts among those waiting for one.
    void request_arrived() noexcept;

  private:
    std::shared_ptr<SlotTable> table_;
    std::optional<platform::SessionKey> other_;  // set for another session's connection
    bool waiting_;
};

enum class OwnSlotRefusal {
    all_taken,         // every one of this session's slots is in use
    too_many_waiting,  // the slots for connections without a request are in use
};

// Who holds the connection slots: this session's connections (counted in `in_flight`, as the
// accept loop has always counted them) and other sessions' connections apart. Slots are taken by
// the accept loop alone and given back from any thread.
class ConnectionSlots {
  public:
    explicit ConnectionSlots(std::shared_ptr<InFlightCounter> in_flight, SlotLimits limits = {});

    // A slot for a connection of this session, or of an owner that cannot be told; one whose
    // request has not arrived is refused while WAITING_SLOTS such connections hold slots.
    [[nodiscard]] std::expected<std::shared_ptr<ConnectionSlot>, OwnSlotRefusal> take_own(
        bool request_arrived);
    // A slot for a connection of another user's session; none when that session's share, or
    // all the slots of other sessions, are in use.
    [[nodiscard]] std::shared_ptr<ConnectionSlot> take_other_session(platform::SessionKey owner);

  private:
    std::shared_ptr<SlotTable> table_;
};

}  // namespace tavrel
