#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavrel::test {

struct HttpAnswer {
    int status = 0;
    std::vector<std::string> header_lines;  // as sent, without CR LF, status line excluded
    std::string body;
    std::optional<std::string> header(std::string_view name) const;  // case-insensitive
};

// Sends `bytes` to 127.0.0.1:port, optionally half-closes, and reads until the agent closes.
std::string send_and_receive(std::uint16_t port, std::string_view bytes, bool half_close = false);

// Splits a raw answer; status 0 when nothing parseable arrived.
HttpAnswer parse_answer(const std::string& raw);

HttpAnswer request(std::uint16_t port, std::string_view method, std::string_view path,
                   const std::vector<std::pair<std::string, std::string>>& headers = {},
                   std::string_view body = {});

}  // namespace tavrel::test
