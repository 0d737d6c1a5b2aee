#include "support/http_client.h"

#include <gtest/gtest.h>

#include "platform/socket.h"
#include "text/utf8.h"

namespace tavrel::test {

std::optional<std::string> HttpAnswer::header(std::string_view name) const {
    const std::string wanted = ascii_lower(name);
    for (const auto& line : header_lines) {
        const auto colon = line.find(':');
        if (colon != std::string::npos && ascii_lower(line.substr(0, colon)) == wanted) {
            return std::string(trim_unicode_space(std::string_view(line).substr(colon + 1)));
        }
    }
    return std::nullopt;
}

std::string send_and_receive(std::uint16_t port, std::string_view bytes, bool half_close) {
    platform::start_sockets();
    auto socket = platform::connect_to_loopback(port);
    if (!socket) {
        ADD_FAILURE() << "connect failed: " << socket.error();
        return {};
    }
    if (!platform::set_io_timeouts(*socket, std::chrono::seconds(30), std::chrono::seconds(30))) {
        ADD_FAILURE() << "the socket refused its time-outs";
        return {};
    }
    if (!bytes.empty()) {
        if (auto sent = platform::send_all(*socket, bytes); !sent) {
            ADD_FAILURE() << "send failed: " << sent.error();
        }
    }
    if (half_close)
        platform::shutdown_sending(*socket);
    std::string received;
    char buffer[16384];
    while (true) {
        auto n = platform::receive_some(*socket, buffer);
        if (!n || *n == 0)
            break;
        received.append(buffer, *n);
    }
    return received;
}

HttpAnswer parse_answer(const std::string& raw) {
    HttpAnswer answer;
    const auto head_end = raw.find("\r\n\r\n");
    if (raw.size() < 12 || head_end == std::string::npos)
        return answer;
    answer.status = std::stoi(raw.substr(9, 3));
    std::string_view head = std::string_view(raw).substr(0, head_end);
    head.remove_prefix(std::min(head.size(), head.find("\r\n") + 2));
    while (!head.empty()) {
        const auto end = head.find("\r\n");
        answer.header_lines.emplace_back(head.substr(0, end));
        if (end == std::string_view::npos)
            break;
        head.remove_prefix(end + 2);
    }
    answer.body = raw.substr(head_end + 4);
    return answer;
}

HttpAnswer request(std::uint16_t port, std::string_view method, std::string_view path,
                   const std::vector<std::pair<std::string, std::string>>& headers,
                   std::string_view body) {
    std::string bytes = std::string(method) + " " + std::string(path) + " HTTP/1.1\r\n";
    bytes += "Host: 127.0.0.1:" + std::to_string(port) + "\r\n";
    for (const auto& [name, value] : headers)
        bytes += name + ": " + value + "\r\n";
    if (!body.empty())
        bytes += "Content-Length: " + std::to_string(body.size()) + "\r\n";
    bytes += "\r\n";
    bytes += body;
    return parse_answer(send_and_receive(port, bytes));
}

}  // namespace tavrel::test
