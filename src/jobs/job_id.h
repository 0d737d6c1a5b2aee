#pragma once

#include <cstddef>
#include <string_view>

namespace tavrel {

inline constexpr std::size_t MAX_JOB_ID_LENGTH = 64;

// 1 to 64 characters from A-Z, a-z, 0-9, '-', '_', '.', ':'. The store takes no other id, and the
// journal skips a record with any other as damaged.
bool valid_job_id(std::string_view id);

}  // namespace tavrel
