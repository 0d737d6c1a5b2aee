// Feeds arbitrary bytes to the request reader through a local stream socket pair. Only the
// absence of crashes and sanitizer findings is checked: the result's contents are not.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "http/request_reader.h"
#include "platform/socket.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    int fds[2];
    if (socketpair(AF_UNIX, SOCK_STREAM, 0, fds) != 0)
        std::abort();
    tavrel::platform::Socket reader_end(static_cast<tavrel::platform::Socket::Native>(fds[0]));
    {
        tavrel::platform::Socket client(static_cast<tavrel::platform::Socket::Native>(fds[1]));
        // Inputs stay below the socket buffer (run.sh limits their length), so this never blocks.
        std::size_t sent = 0;
        while (sent < size) {
            const ssize_t n = send(fds[1], data + sent, size - sent, MSG_NOSIGNAL);
            if (n <= 0)
                std::abort();
            sent += static_cast<std::size_t>(n);
        }
        shutdown(fds[1], SHUT_WR);
        // Closing the client end here too makes any answer the reader might write fail at once.
    }
    (void)tavrel::read_request(reader_end);
    return 0;
}
