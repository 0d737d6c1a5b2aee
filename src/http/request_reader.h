#pragma once

#include <cstddef>
#include <expected>
#include <string>

#include "http/request.h"
#include "platform/socket.h"

namespace tavrel {

inline constexpr std::size_t MAX_BODY_BYTES = 4194304;
inline constexpr std::size_t MAX_LINE_BYTES = 8192;
inline constexpr std::size_t MAX_HEADER_LINES = 100;

// Reads the one request of a connection; the connection stays open for the response.
// Sets the connection's 15-second receive and send time-outs first.
std::expected<Request, std::string> read_request(const platform::Socket& connection);

}  // namespace tavrel
