#include "platform/tcp_acknowledgement.h"

namespace tavrel::platform {

std::size_t unacknowledged_job_bytes(std::uint64_t bytes_out, std::uint64_t in_flight,
                                     std::uint64_t sent_before, std::size_t handed_over) {
    const std::uint64_t acknowledged = bytes_out >= in_flight ? bytes_out - in_flight : 0;
    // What the peer acknowledged of the bytes ahead of the job says nothing about the job.
    const std::uint64_t of_job = acknowledged > sent_before ? acknowledged - sent_before : 0;
    return of_job >= handed_over ? 0 : handed_over - static_cast<std::size_t>(of_job);
}

}  // namespace tavrel::platform
