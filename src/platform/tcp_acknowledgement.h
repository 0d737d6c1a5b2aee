#pragma once

#include <cstddef>
#include <cstdint>

namespace tavrel::platform {

// Bytes of a job that the peer's TCP stack has not acknowledged yet, from a connection's counts
// as Windows keeps them for the whole connection (TCP_INFO_v0): `bytes_out` sent in all,
// `in_flight` of those not yet acknowledged. The connection carried `sent_before` bytes ahead of
// the job's first byte (the status requests of a checked job) and was handed `handed_over` bytes
// of the job; what of these is not yet sent, or sent but not acknowledged, is the answer.
[[nodiscard]] std::size_t unacknowledged_job_bytes(std::uint64_t bytes_out, std::uint64_t in_flight,
                                                   std::uint64_t sent_before,
                                                   std::size_t handed_over);

}  // namespace tavrel::platform
