#pragma once

#include <optional>
#include <string_view>

namespace tavrel::platform {

// The windowless starter's program file that this program carries (the Windows build: resource
// 10, RCDATA, see src/platform/windowless_start_main_windows.cpp); none where the system starts
// programs at login without a window anyway (Linux), or when the resource cannot be read. The
// bytes live as long as the process.
[[nodiscard]] std::optional<std::string_view> embedded_starter();

}  // namespace tavrel::platform
