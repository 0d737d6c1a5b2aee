#pragma once

#include <cstddef>
#include <expected>
#include <functional>
#include <string>

namespace tavrel::platform {

// Runs `work` on a new detached thread with the given stack reservation.
[[nodiscard]] std::expected<void, std::string> start_detached_thread(std::function<void()> work,
                                                                     std::size_t stack_bytes);

void sleep_milliseconds(unsigned milliseconds);

}  // namespace tavrel::platform
