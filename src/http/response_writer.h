#pragma once

#include <expected>
#include <optional>
#include <string>

#include "http/response.h"
#include "platform/socket.h"

namespace tavrel {

// The status line and the fixed header block, ending with the empty line.
std::string response_head(const Response& response, const std::optional<std::string>& allow_origin);

// Sends the response and closes the connection on every path; gives the first send error.
std::expected<void, std::string> write_response(platform::Socket connection,
                                                const Response& response,
                                                const std::optional<std::string>& allow_origin);

}  // namespace tavrel
