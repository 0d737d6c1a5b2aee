#pragma once

#include <cstdint>
#include <expected>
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

// The platform's path joining: a separator goes between the parts unless `base` ends with one.
std::string join_path(const std::string& base, std::string_view name);

// The operations below fail with the system's error text "{description} (os error {code})".

// Creates `folder` together with every missing folder above it.
std::expected<void, std::string> create_folders(const std::string& folder);

// Creates or replaces the file with exactly `bytes`.
std::expected<void, std::string> write_file(const std::string& path, std::string_view bytes);

// Copies a file over `to`, replacing an existing file.
std::expected<void, std::string> copy_file_replacing(const std::string& from,
                                                     const std::string& to);

bool delete_file(const std::string& path);

// Removes the mark a browser leaves on a downloaded file (on Windows its "Zone.Identifier"
// stream), which a copy keeps and which can make Windows ask "do you want to run this?" at a
// later start. Nothing to do where files carry no such mark, or when it is absent.
void remove_download_mark(const std::string& path);

// The whole file; none when it cannot be read.
std::optional<std::string> read_whole_file(const std::string& path);

// The folder part of a path: everything before its last separator; "." when it has none.
std::string parent_folder(const std::string& path);

// Creates every missing folder above `path`.
inline bool create_parent_folders(const std::string& path) {
    return create_folders(parent_folder(path)).has_value();
}

}  // namespace tavrel::platform
