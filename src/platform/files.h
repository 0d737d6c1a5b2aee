#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Paths are UTF-8 text everywhere above this seam.
namespace tavrel::platform {

std::optional<std::uint64_t> file_size(const std::string& path);
bool file_exists(const std::string& path);

// Renames `from` to `to`, replacing an existing `to`.
bool rename_replacing(const std::string& from, const std::string& to);

// Opens for appending (creating the file), shared for reading, writing and deletion by other
// processes, writes `bytes` in one call and closes. False when any step fails.
bool append_to_file(const std::string& path, std::string_view bytes);

// Creates every missing folder above `path`.
bool create_parent_folders(const std::string& path);

// The platform's path joining: a separator goes between the parts unless `base` ends with one.
std::string join_path(const std::string& base, std::string_view name);

}  // namespace tavrel::platform
