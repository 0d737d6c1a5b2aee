#include "support/loopback_pair.h"

namespace tavrel::test {

std::expected<LoopbackPair, std::string> connect_over_loopback(int backlog) {
    platform::start_sockets();
    auto listener = platform::listen_on_loopback(0, backlog);
    if (!listener)
        return std::unexpected("test setup: listen: " + listener.error().text());
    auto client = platform::connect_to_loopback(platform::local_port(*listener));
    if (!client)
        return std::unexpected("test setup: connect: " + client.error());
    auto server = platform::accept_connection(*listener);
    if (!server)
        return std::unexpected("test setup: accept: " + server.error());
    return LoopbackPair{std::move(*listener), std::move(*client), std::move(*server)};
}

}  // namespace tavrel::test
