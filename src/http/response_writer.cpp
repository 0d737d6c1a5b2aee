/*
 * Builds JSON answers, turns an answer into HTTP/1.1 bytes and sends them, and winds the
 * connection down afterwards. Error answers share the same two leading members, which callers may
 * extend before json_response finishes the object. The head is built apart from the sending, so
 * PrintsUnderWay::cut can send the same bytes without waiting.
 */
#include "http/response_writer.h"

#include <vector>

namespace tavrel {
namespace {

std::string_view reason_phrase(std::uint16_t status) {
    switch (status) {
        case 204:
            return "No Content";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        default:
            return "OK";
    }
}

}  // namespace

Response json_response(std::uint16_t status, JsonObjectWriter body) {
    return Response{status, std::string(CONTENT_TYPE_JSON), body.finish()};
}

JsonObjectWriter error_members(std::string_view message) {
    JsonObjectWriter body;
    body.boolean("ok", false).string("error", message);
    return body;
}

Response error_response(std::uint16_t status, std::string_view message) {
    return json_response(status, error_members(message));
}

std::string response_head(const Response& response,
                          const std::optional<std::string>& allow_origin) {
    std::string head;
    head.reserve(512);
    head += "HTTP/1.1 ";
    head += std::to_string(response.status);
    head += ' ';
    head += reason_phrase(response.status);
    head += "\r\nContent-Type: ";
    head += response.content_type;
    head += "\r\nContent-Length: ";
    // The body's size in bytes, not characters, as HTTP requires; UTF-8 text may have fewer
    // characters.
    head += std::to_string(response.body.size());
    head +=
        "\r\nCache-Control: no-store\r\n"
        "Connection: close\r\n"
        "Access-Control-Allow-Methods: GET, POST, OPTIONS\r\n"
        "Access-Control-Allow-Headers: content-type, x-tavrel-print-token\r\n"
        "Access-Control-Max-Age: 600\r\n"
        "Access-Control-Allow-Private-Network: true\r\n"
        "Vary: Origin\r\n";
    // Without an allowed origin the header is left out, and a browser then keeps the answer from a
    // page of another origin.
    if (allow_origin) {
        head += "Access-Control-Allow-Origin: ";
        head += *allow_origin;
        head += "\r\n";
    }
    head += "\r\n";
    return head;
}

std::expected<void, std::string> write_response(const platform::Socket& connection,
                                                const Response& response,
                                                const std::optional<std::string>& allow_origin) {
    // Head and body in one send: one system call and one TCP segment for the usual small answer.
    std::string message = response_head(response, allow_origin);
    message += response.body;
    return platform::send_all(connection, message);
}

// Closing a TCP socket with unread input can reset the connection and destroy an answer the client
// has not read yet. So sending is ended first, then leftover input is read and dropped, within
// limits on both bytes and time.
void drain_and_close(platform::Socket connection) {
    platform::shutdown_sending(connection);
    const auto stop = std::chrono::steady_clock::now() + DRAIN_MAX_TIME;
    std::vector<char> sink(64 * 1024);
    for (std::size_t drained = 0; drained < DRAIN_MAX_BYTES;) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(stop - std::chrono::steady_clock::now());
        // The time-out is set anew to what remains, so a client that trickles bytes cannot stretch
        // the total time.
        if (left <= std::chrono::milliseconds::zero() ||
            !platform::set_io_timeouts(connection, left, left)) {
            break;
        }
        auto received = platform::receive_some(connection, sink);
        if (!received || *received == 0)
            break;
        drained += *received;
    }
}

}  // namespace tavrel
