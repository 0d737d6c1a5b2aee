#pragma once

#include <cstdint>

#include "support/tcp_sink.h"

namespace tavrel::test {

// A blocking connection to 127.0.0.1:port as a plain descriptor (POSIX only); invalid when the
// connection was refused. Only system calls, so a forked child of a test with threads may use it.
Fd loopback_connection(std::uint16_t port);

}  // namespace tavrel::test
