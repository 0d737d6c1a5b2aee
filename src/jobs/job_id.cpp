#include "jobs/job_id.h"

#include <algorithm>

namespace tavrel {

bool valid_job_id(std::string_view id) {
    return !id.empty() && id.size() <= MAX_JOB_ID_LENGTH && std::ranges::all_of(id, [](char c) {
        return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
               c == '-' || c == '_' || c == '.' || c == ':';
    });
}

}  // namespace tavrel
