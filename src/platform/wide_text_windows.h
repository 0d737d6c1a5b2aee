#pragma once

#include <optional>
#include <string>
#include <string_view>

// Conversions between the UTF-8 text used above the platform seam and the UTF-16 of Win32.
namespace tavrel::platform {

// Invalid UTF-8 (each maximal ill-formed subsequence) becomes U+FFFD.
[[nodiscard]] std::wstring utf8_to_wide(std::string_view text);

// An unpaired surrogate becomes U+FFFD.
[[nodiscard]] std::string wide_to_utf8(std::wstring_view text);

// None when the text holds an unpaired surrogate.
[[nodiscard]] std::optional<std::string> wide_to_utf8_strict(std::wstring_view text);

}  // namespace tavrel::platform
