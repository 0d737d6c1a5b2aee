#include "support/print_requests.h"

#include <algorithm>

#include "printing/escpos_status.h"

namespace tavrel::test {

HttpAnswer post_print(std::uint16_t port, std::string_view body,
                      const std::vector<std::pair<std::string, std::string>>& more_headers) {
    std::vector<std::pair<std::string, std::string>> headers{{"Origin", std::string(TEST_ORIGIN)}};
    headers.insert(headers.end(), more_headers.begin(), more_headers.end());
    return request(port, "POST", "/print", headers, body);
}

std::string error_body(std::string_view message) {
    return "{\"ok\":false,\"error\":\"" + std::string(message) + "\"}";
}

std::string base64_of(std::string_view bytes) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const auto n = (std::uint32_t(std::uint8_t(bytes[i])) << 16) |
                       (std::uint32_t(std::uint8_t(bytes[i + 1])) << 8) |
                       std::uint8_t(bytes[i + 2]);
        for (int shift : {18, 12, 6, 0})
            out += ALPHABET[(n >> shift) & 63];
    }
    if (i < bytes.size()) {
        std::uint32_t n = std::uint32_t(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= std::uint32_t(std::uint8_t(bytes[i + 1])) << 8;
        out += ALPHABET[(n >> 18) & 63];
        out += ALPHABET[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? ALPHABET[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string escpos_status_requests() {
    return std::string(ESCPOS_STATUS_REQUESTS.begin(), ESCPOS_STATUS_REQUESTS.end());
}

std::string first_escpos_status_request() {
    // The requests are of one length, each answered by one reply.
    constexpr std::size_t ONE = ESCPOS_STATUS_REQUESTS.size() / ESCPOS_STATUS_REPLY_COUNT;
    return escpos_status_requests().substr(0, ONE);
}

std::size_t longest_line(std::string_view text) {
    std::size_t longest = 0;
    std::size_t start = 0;
    while (start < text.size()) {
        const auto end = text.find('\n', start);
        const std::size_t stop = end == std::string_view::npos ? text.size() : end;
        longest = std::max(longest, stop - start);
        start = stop + 1;
    }
    return longest;
}

}  // namespace tavrel::test
