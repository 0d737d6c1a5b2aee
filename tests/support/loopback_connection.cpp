#include "support/loopback_connection.h"

#include <netinet/in.h>
#include <sys/socket.h>

namespace tavrel::test {

Fd loopback_connection(std::uint16_t port) {
    Fd socket(::socket(AF_INET, SOCK_STREAM, 0));
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (!socket.valid() ||
        ::connect(socket.get(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0)
        return Fd();
    return socket;
}

}  // namespace tavrel::test
