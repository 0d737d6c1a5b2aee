#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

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

// An open file kept by its owner (a journal, a lock); closed when the owner goes away.
class OpenFile {
  public:
    using Native = std::intptr_t;  // a descriptor, or a HANDLE's value
    static constexpr Native INVALID = -1;

    OpenFile() = default;
    explicit OpenFile(Native native) : native_(native) {}
    OpenFile(OpenFile&& other) noexcept : native_(std::exchange(other.native_, INVALID)) {}
    OpenFile& operator=(OpenFile&& other) noexcept {
        if (this != &other) {
            close();
            native_ = std::exchange(other.native_, INVALID);
        }
        return *this;
    }
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    ~OpenFile() { close(); }

    bool valid() const { return native_ != INVALID; }
    Native native() const { return native_; }
    void close();  // per platform

  private:
    Native native_ = INVALID;
};

// The functions below that open a file hand it over in `file` (not inside std::expected: GCC 12
// then reports a false -Wfree-nonheap-object where the expected is destroyed).

// Opens `path` for appending, creating it when missing; other processes may read it, and it may
// be replaced by `replace_file_durably` only after this handle is closed.
std::expected<void, std::string> open_for_appending(const std::string& path, OpenFile& file);

// Writes all of `bytes` at the end of the file in one system call, so a process killed at any
// moment leaves the whole record or none of it. With `flush`, also waits until the system has
// put the data on the disk (fdatasync, FlushFileBuffers), which survives a power loss.
std::expected<void, std::string> append_record(const OpenFile& file, std::string_view bytes,
                                               bool flush);

struct LockFailure {
    bool held_elsewhere = false;  // another process holds the lock
    std::string error;
};

// Creates `path` when missing and locks it exclusively for as long as the returned file is open;
// the system ends the lock when the process ends, however it ends. Never waits: a lock held by
// another process fails at once with `held_elsewhere`.
std::expected<void, LockFailure> lock_file_exclusively(const std::string& path, OpenFile& file);

// Writes `bytes` to a new file beside `path`, puts it on the disk and renames it over `path`:
// after a crash or a power loss `path` has either the old or the new content, never a mixture.
std::expected<void, std::string> replace_file_durably(const std::string& path,
                                                      std::string_view bytes);

// Creates every missing folder above `path`.
inline bool create_parent_folders(const std::string& path) {
    return create_folders(parent_folder(path)).has_value();
}

}  // namespace tavrel::platform
