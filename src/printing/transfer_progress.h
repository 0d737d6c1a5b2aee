#pragma once

#include <cstdint>

namespace tavrel {

// One count for the whole process that goes up whenever bytes of a request move: a page's
// request body arrives, or a printer takes more of a job. A stop waits for the requests under way
// while it keeps going up.
void note_transfer_progress() noexcept;
std::uint64_t transfer_progress() noexcept;

}  // namespace tavrel
