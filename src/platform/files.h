#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "platform/os_error.h"
#include "platform/unique_handle.h"

// Paths are UTF-8 text everywhere above this seam.
namespace tavrel::platform {

[[nodiscard]] std::optional<std::uint64_t> file_size(const std::string& path);
[[nodiscard]] bool file_exists(const std::string& path);

// The operations below fail with the system call that failed and its error; the error's text()
// reads "{description} (os error {code})".

// Renames `from` to `to`, replacing an existing `to`.
[[nodiscard]] std::expected<void, OsError> rename_replacing(const std::string& from,
                                                            const std::string& to);

// Opens for appending (creating the file), shared for reading, writing and deletion by other
// processes, writes `bytes` in one call and closes.
[[nodiscard]] std::expected<void, OsError> append_to_file(const std::string& path,
                                                          std::string_view bytes);

// The platform's path joining: a separator goes between the parts unless `base` ends with one.
[[nodiscard]] std::string join_path(const std::string& base, std::string_view name);

// Creates `folder` together with every missing folder above it.
[[nodiscard]] std::expected<void, OsError> create_folders(const std::string& folder);

// Creates or replaces the file with exactly `bytes`.
[[nodiscard]] std::expected<void, OsError> write_file(const std::string& path,
                                                      std::string_view bytes);

// Copies a file over `to`, replacing an existing file.
[[nodiscard]] std::expected<void, OsError> copy_file_replacing(const std::string& from,
                                                               const std::string& to);

[[nodiscard]] std::expected<void, OsError> delete_file(const std::string& path);

// Deletes `folder` only when it holds nothing: a folder with any file or folder in it stays,
// and that is the error.
[[nodiscard]] std::expected<void, OsError> delete_empty_folder(const std::string& folder);

// Removes the mark a browser leaves on a downloaded file (on Windows its "Zone.Identifier"
// stream), which a copy keeps and which can make Windows ask "do you want to run this?" at a
// later start. Nothing to do where files carry no such mark, or when it is absent.
void remove_download_mark(const std::string& path);

// The whole file, none when it does not exist, and the error when it exists but cannot be read
// (no permission, a failing disk): a caller that would rewrite the file must tell these apart.
[[nodiscard]] std::expected<std::optional<std::string>, OsError> read_file_if_present(
    const std::string& path);

// The whole file; none when it is missing or cannot be read.
[[nodiscard]] inline std::optional<std::string> read_whole_file(const std::string& path) {
    auto content = read_file_if_present(path);
    return content ? std::move(*content) : std::nullopt;
}

// The folder part of a path: everything before its last separator; "." when it has none.
[[nodiscard]] std::string parent_folder(const std::string& path);

// An open file as the system numbers it: a descriptor, or a HANDLE's value (-1 is both the
// failed open()'s and INVALID_HANDLE_VALUE's).
struct OpenFileTraits {
    using value_type = std::intptr_t;
    static constexpr value_type invalid() noexcept { return -1; }
    static void close(value_type file) noexcept;  // per platform
};

// An open file kept by its owner (a journal, a lock); closed when the owner goes away.
using OpenFile = UniqueHandle<OpenFileTraits>;

// The functions below that open a file hand it over in `file` (not inside std::expected: GCC 12
// then reports a false -Wfree-nonheap-object where the expected is destroyed).

// Opens `path` for appending, creating it when missing; other processes may read it, and it may
// be replaced by `replace_file_durably` only after this handle is closed.
[[nodiscard]] std::expected<void, OsError> open_for_appending(const std::string& path,
                                                              OpenFile& file);

// Writes all of `bytes` at the end of the file in one system call, so a process killed at any
// moment leaves the whole record or none of it. A full disk can still take only part of it: the
// call then fails, and the part stays in the file until the caller cuts it off (`cut_file`).
[[nodiscard]] std::expected<void, OsError> append_record(const OpenFile& file,
                                                         std::string_view bytes);

// The size of an open file, in bytes.
[[nodiscard]] std::expected<std::uint64_t, OsError> open_file_size(const OpenFile& file);

// Cuts an open file back to its first `size` bytes. Needs no free space, so it works on a full
// disk.
[[nodiscard]] std::expected<void, OsError> cut_file(const OpenFile& file, std::uint64_t size);

// Waits until the system has put the file's data on the disk (fdatasync, FlushFileBuffers): what
// was written before then survives a power loss or a system crash. Other threads may write to
// the file meanwhile.
[[nodiscard]] std::expected<void, OsError> flush_file(const OpenFile& file);

// Creates `path` when missing and locks it exclusively for as long as the returned file is open;
// the system ends the lock when the process ends, however it ends. Never waits: a lock held by
// another process fails at once, with an error that `locked_elsewhere` recognises.
[[nodiscard]] std::expected<void, OsError> lock_file_exclusively(const std::string& path,
                                                                 OpenFile& file);

// Whether lock_file_exclusively failed because another process holds the lock.
[[nodiscard]] bool locked_elsewhere(const OsError& error);

// Writes `bytes` to a new file beside `path` ("{path}.new"), puts it on the disk and renames it
// over `path`: after a crash or a power loss `path` has either the old or the new content, never a
// mixture. On any failure the new file is deleted again, so a full disk is not left fuller.
[[nodiscard]] std::expected<void, OsError> replace_file_durably(const std::string& path,
                                                                std::string_view bytes);

// What tells one state of a file from the next without reading it: which file the path names
// (renaming another file into place changes it), its size and its time stamps (writing over it
// changes them). On POSIX the device and inode, the size, and the modification and status-change
// times in nanoseconds; on Windows the size and the creation and last-write times.
struct FileStamp {
    std::uint64_t volume = 0;
    std::uint64_t identity = 0;
    std::uint64_t size = 0;
    std::int64_t created_or_changed = 0;
    std::int64_t modified = 0;

    bool operator==(const FileStamp&) const = default;
};

// The file's stamp (one system call, no file opened); none when the path names nothing.
[[nodiscard]] std::expected<std::optional<FileStamp>, OsError> file_stamp(const std::string& path);

// Creates every missing folder above `path`.
[[nodiscard]] inline std::expected<void, OsError> create_parent_folders(const std::string& path) {
    return create_folders(parent_folder(path));
}

}  // namespace tavrel::platform
