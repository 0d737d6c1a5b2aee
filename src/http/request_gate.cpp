/*
 * Admits and counts requests under one mutex, and lets a stop close the gate and wait for the last
 * of them to leave.
 */
#include "http/request_gate.h"

namespace tavrel {

bool RequestGate::enter() {
    const std::lock_guard lock(mutex_);
    if (closed_)
        return false;
    ++under_way_;
    return true;
}

void RequestGate::leave() {
    const std::lock_guard lock(mutex_);
    if (--under_way_ == 0)
        idle_.notify_all();
}

std::size_t RequestGate::close_and_wait(std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    closed_ = true;
    // The wait releases the lock, so leave() can run meanwhile.
    idle_.wait_for(lock, limit, [this] { return under_way_ == 0; });
    return under_way_;
}

}  // namespace tavrel
