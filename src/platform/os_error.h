#pragma once

#include <expected>
#include <string>
#include <string_view>

namespace tavrel::platform {

// A failed system call: which call failed and the system's error code (errno, a Windows or
// Winsock error code, a registry status).
struct OsError {
    std::string call;  // the system function, as this layer called it ("CreateFileW", "rename")
    int code = 0;

    // "{description} (os error {code})", the form every log line and answer uses.
    [[nodiscard]] std::string text() const;
    // The text after the call's name, "{call}: {description} (os error {code})", for messages
    // that say which step failed.
    [[nodiscard]] std::string text_with_call() const;

    bool operator==(const OsError&) const = default;
};

// The error's text in its place, for callers whose failures are messages.
[[nodiscard]] inline std::expected<void, std::string> as_message(
    const std::expected<void, OsError>& result) {
    if (!result) {
        return std::unexpected(result.error().text());
    }
    return {};
}

// The error the calling thread's last failed call left: errno, or GetLastError() on Windows.
[[nodiscard]] OsError last_os_error(std::string_view call);

// The same for a socket call: errno, or WSAGetLastError() on Windows.
[[nodiscard]] OsError last_socket_error(std::string_view call);

// "{description} (os error {code})" for an error code of the platform's socket or file APIs.
[[nodiscard]] std::string os_error_text(int code);

}  // namespace tavrel::platform
