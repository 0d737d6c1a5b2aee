#include "http/busy_refusal.h"

#include <array>
#include <chrono>
#include <new>
#include <optional>
#include <string_view>

#include "http/memory_budget.h"
#include "http/policy.h"
#include "http/response_writer.h"

namespace tavrel {
namespace {

// What is read of the request: enough for any head a browser sends.
constexpr std::size_t HEAD_BYTES = 8 * 1024;
// What else is read and dropped, so that closing does not reset the connection for bytes left
// unread (a reset can make the client lose the answer it has not read yet).
constexpr std::size_t DROPPED_BYTES = 64 * 1024;

// Byte by byte, without allocating: this answer must go out when memory has run out.
char lower_ascii_letter(char c) {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

bool starts_with_name(std::string_view line, std::string_view lower_name) {
    if (line.size() < lower_name.size())
        return false;
    for (std::size_t i = 0; i < lower_name.size(); ++i) {
        if (lower_ascii_letter(line[i]) != lower_name[i])
            return false;
    }
    return true;
}

// The value of the Origin header among the complete header lines of `head`, if there is one.
std::optional<std::string_view> origin_in(std::string_view head) {
    for (std::size_t end = head.find("\r\n"); end != std::string_view::npos;
         end = head.find("\r\n")) {
        const std::string_view line = head.substr(0, end);
        head.remove_prefix(end + 2);
        if (!starts_with_name(line, "origin:"))
            continue;
        std::string_view value = line.substr(7);
        while (!value.empty() && (value.front() == ' ' || value.front() == '\t'))
            value.remove_prefix(1);
        while (!value.empty() && (value.back() == ' ' || value.back() == '\t'))
            value.remove_suffix(1);
        return value;
    }
    return std::nullopt;
}

}  // namespace

BusyRefusal::BusyRefusal(std::vector<std::string> extra_origins)
    : BusyRefusal(std::move(extra_origins), error_response(503, BUSY_MESSAGE)) {}

BusyRefusal::BusyRefusal(std::vector<std::string> extra_origins, const Response& answer)
    : extra_origins_(std::move(extra_origins)) {
    const std::string head = response_head(answer, std::nullopt);
    answer_ = head + answer.body;
    // The head ends with the empty line; an echoed origin goes just before it.
    before_origin_ = head.substr(0, head.size() - 2);
    after_origin_ = "\r\n" + answer.body;
}

void BusyRefusal::refuse(platform::Socket connection,
                         std::chrono::milliseconds head_wait) const noexcept {
    std::string with_origin;
    std::string_view answer = answer_;
    // Whatever needs memory here may fail; the page then gets the prepared answer.
    try {
        std::array<char, HEAD_BYTES> head{};
        std::size_t got = 0;
        if (const auto readable = platform::wait_readable(connection, head_wait);
            readable && *readable) {
            got = platform::receive_without_waiting(connection, head);
        }
        if (const auto origin = origin_in(std::string_view(head.data(), got));
            origin && !origin->empty()) {
            const std::optional<std::string> named{std::string(*origin)};
            if (origin_allowed(named, extra_origins_)) {
                with_origin = before_origin_ + "Access-Control-Allow-Origin: " + *named + "\r\n" +
                              after_origin_;
                answer = with_origin;
            }
        }
    } catch (const std::bad_alloc&) {
        answer = answer_;
    }
    std::array<char, 4096> dropped;
    for (std::size_t total = 0; total < DROPPED_BYTES;) {
        const std::size_t more = platform::receive_without_waiting(connection, dropped);
        if (more == 0)
            break;
        total += more;
    }
    (void)platform::send_without_waiting(connection, answer);
    platform::shutdown_sending(connection);
}

}  // namespace tavrel
