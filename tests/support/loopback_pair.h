#pragma once

#include <expected>
#include <string>

#include "platform/socket.h"

namespace tavrel::test {

// Both ends of one real loopback connection, and the listener that accepted it (still open, so a
// test can also use a socket that has no peer).
struct LoopbackPair {
    platform::Socket listener;
    platform::Socket client;
    platform::Socket server;
};

// Starts the socket library, listens on a free loopback port and connects to it; the error says
// which step failed.
std::expected<LoopbackPair, std::string> connect_over_loopback(int backlog = 4);

}  // namespace tavrel::test
