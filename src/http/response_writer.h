#pragma once

#include <chrono>
#include <cstddef>
#include <expected>
#include <optional>
#include <string>

#include "http/response.h"
#include "platform/socket.h"

namespace tavrel {

// The status line and the fixed header block, ending with the empty line.
std::string response_head(const Response& response, const std::optional<std::string>& allow_origin);

// Sends the response; gives the first send error. The caller closes the connection.
std::expected<void, std::string> write_response(const platform::Socket& connection,
                                                const Response& response,
                                                const std::optional<std::string>& allow_origin);

// Closes a connection whose request was answered before it was read to its end. Closing with
// unread bytes would make the system reset the connection, and the client would lose the answer:
// so the sending side is shut first and what the client still sends is read and dropped, up to
// DRAIN_MAX_BYTES or DRAIN_MAX_TIME.
inline constexpr std::size_t DRAIN_MAX_BYTES = 8 * 1024 * 1024;
inline constexpr auto DRAIN_MAX_TIME = std::chrono::seconds(5);
void drain_and_close(platform::Socket connection);

}  // namespace tavrel
