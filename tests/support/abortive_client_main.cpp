// A client that sends a whole request and leaves at once with an abortive close (a reset instead of
// an orderly end), before anything could be answered:
//   tavrel_abortive_client PORT < request
// sends standard input to 127.0.0.1:PORT in one piece. Exits 0 once the bytes went out.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <iostream>
#include <iterator>
#include <string>
#include <string_view>

int main(int argc, char** argv) {
    unsigned port = 0;
    const std::string_view text = argc == 2 ? argv[1] : "";
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), port);
    if (argc != 2 || error != std::errc() || end != text.data() + text.size() || port == 0 ||
        port > 65535) {
        std::cerr << "usage: tavrel_abortive_client PORT < request\n";
        return 2;
    }
    const std::string request{std::istreambuf_iterator<char>(std::cin),
                              std::istreambuf_iterator<char>()};
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in agent{};
    agent.sin_family = AF_INET;
    agent.sin_port = htons(static_cast<std::uint16_t>(port));
    agent.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd < 0 || ::connect(fd, reinterpret_cast<const sockaddr*>(&agent), sizeof agent) != 0) {
        std::perror("connect");
        return 1;
    }
    if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request.size())) {
        std::perror("send");
        return 1;
    }
    const linger abortive{1, 0};
    if (::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abortive, sizeof abortive) != 0) {
        std::perror("setsockopt");
        return 1;
    }
    ::close(fd);
    return 0;
}
