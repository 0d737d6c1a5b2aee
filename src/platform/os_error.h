#pragma once

#include <string>

namespace tavrel::platform {

// "{description} (os error {code})" for an error code of the platform's socket or file APIs.
std::string os_error_text(int code);

// The last socket error of the calling thread (errno, or WSAGetLastError on Windows).
int last_socket_error();

}  // namespace tavrel::platform
