#pragma once

// What the print tests send and expect: POST /print as a page sends it, the agent's error body,
// print data as Base64, and the ESC/POS status requests as they reach a printer.
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/http_client.h"

namespace tavrel::test {

// The origin every print test posts from: one the built-in allowlist admits.
inline constexpr std::string_view TEST_ORIGIN = "http://localhost:3000";

// POST /print from TEST_ORIGIN, with any further headers (a print token, say).
HttpAnswer post_print(std::uint16_t port, std::string_view body,
                      const std::vector<std::pair<std::string, std::string>>& more_headers = {});

// The JSON body the agent answers a refused print job with.
std::string error_body(std::string_view message);

// Standard Base64 with padding, as a page encodes `dataBase64`.
std::string base64_of(std::string_view bytes);

// The agent's ESC/POS status requests as the bytes a printer receives, all of them and the first
// one alone (a printer that does not answer the first is asked nothing more).
std::string escpos_status_requests();
std::string first_escpos_status_request();

// The length of the longest line of `text` (lines end with LF; a last line may lack it).
std::size_t longest_line(std::string_view text);

}  // namespace tavrel::test
