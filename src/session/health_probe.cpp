#include "session/health_probe.h"

#include <chrono>
#include <span>

#include "platform/timed_connect.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

constexpr auto PROBE_LIMIT = std::chrono::milliseconds(1500);
constexpr std::string_view HEALTH_REQUEST =
    "GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n";

}  // namespace

std::optional<std::string> answer_body(std::string_view raw) {
    if (!is_valid_utf8(raw)) {
        return std::nullopt;
    }
    const auto blank = raw.find("\r\n\r\n");
    if (blank == std::string_view::npos) {
        return std::nullopt;
    }
    std::string_view body = raw.substr(blank + 4);
    body = body.substr(0, body.find("\r\n\r\n"));
    return std::string(trim_unicode_space(body));
}

std::optional<std::string> probe_health(std::uint16_t port) {
    const auto connection = platform::connect_to_loopback_within(port, PROBE_LIMIT);
    if (!connection) {
        return std::nullopt;
    }
    // Zero leaves sending without a time limit; a refused setting is no reason to give up.
    (void)platform::set_io_timeouts(*connection, PROBE_LIMIT, std::chrono::milliseconds(0));
    if (!platform::send_all(*connection, std::span(HEALTH_REQUEST.data(), HEALTH_REQUEST.size()))) {
        return std::nullopt;
    }
    std::string raw;
    char buffer[4096];
    for (;;) {
        const auto got = platform::receive_some(*connection, buffer);
        if (!got) {
            return std::nullopt;  // a time-out too, even after part of an answer
        }
        if (*got == 0) {
            break;
        }
        raw.append(buffer, *got);
    }
    return answer_body(raw);
}

}  // namespace tavrel
