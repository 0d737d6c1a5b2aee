#include "platform/files.h"

#include <windows.h>

#include <utility>

#include "platform/handles_windows.h"
#include "platform/os_error.h"
#include "platform/wide_text_windows.h"

namespace tavrel::platform {
namespace {

bool is_separator(wchar_t c) {
    return c == L'\\' || c == L'/';
}

bool is_folder(const std::wstring& path) {
    const DWORD attributes = GetFileAttributesW(path.c_str());
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Length of the part of `path` that names a root and cannot be created: "C:", "C:\", "\",
// "\\server\share\" (also "\\?\C:\", which has the same shape).
std::size_t root_length(std::wstring_view path) {
    if (path.size() >= 2 && is_separator(path[0]) && is_separator(path[1])) {
        std::size_t position = 2;
        for (int component = 0; component < 2; ++component) {
            while (position < path.size() && !is_separator(path[position])) {
                ++position;
            }
            if (position < path.size()) {
                ++position;
            }
        }
        return position;
    }
    if (path.size() >= 2 && path[1] == L':') {
        return path.size() >= 3 && is_separator(path[2]) ? 3 : 2;
    }
    return !path.empty() && is_separator(path[0]) ? 1 : 0;
}

}  // namespace

std::optional<std::uint64_t> file_size(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(utf8_to_wide(path).c_str(), GetFileExInfoStandard, &data)) {
        return std::nullopt;
    }
    return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

bool file_exists(const std::string& path) {
    return GetFileAttributesW(utf8_to_wide(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

namespace {

std::unexpected<OsError> failure(const char* call) {
    return std::unexpected(last_os_error(call));
}

std::unexpected<OsError> failure(const char* call, DWORD code) {
    return std::unexpected(OsError{call, static_cast<int>(code)});
}

}  // namespace

std::expected<void, OsError> rename_replacing(const std::string& from, const std::string& to) {
    if (!MoveFileExW(utf8_to_wide(from).c_str(), utf8_to_wide(to).c_str(),
                     MOVEFILE_REPLACE_EXISTING)) {
        return failure("MoveFileExW");
    }
    return {};
}

std::expected<void, OsError> append_to_file(const std::string& path, std::string_view bytes) {
    if (bytes.size() > MAXDWORD) {
        return failure("WriteFile", ERROR_FILE_TOO_LARGE);  // more than one call can take
    }
    // Shared for deletion too, so that another process can rotate the file while we hold it.
    const FileHandle file(CreateFileW(utf8_to_wide(path).c_str(), FILE_APPEND_DATA,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return failure("CreateFileW");
    }
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        return failure("WriteFile");
    }
    if (written != bytes.size()) {
        return failure("WriteFile", ERROR_DISK_FULL);
    }
    return {};
}

std::string join_path(const std::string& base, std::string_view name) {
    std::string joined = base;
    if (!joined.empty() && joined.back() != '\\' && joined.back() != '/') {
        joined.push_back('\\');
    }
    joined.append(name);
    return joined;
}

std::expected<void, OsError> create_folders(const std::string& folder) {
    const std::wstring wide = utf8_to_wide(folder);
    const std::size_t root = root_length(wide);
    for (std::size_t end = root; end <= wide.size(); ++end) {
        const bool at_level_end = end == wide.size() || is_separator(wide[end]);
        if (!at_level_end || end == 0 || end <= root || is_separator(wide[end - 1])) {
            continue;
        }
        const std::wstring level = wide.substr(0, end);
        if (is_folder(level)) {
            continue;
        }
        if (!CreateDirectoryW(level.c_str(), nullptr)) {
            const DWORD error = GetLastError();
            if (!is_folder(level)) {  // another process may have created it meanwhile
                return failure("CreateDirectoryW", error);
            }
        }
    }
    return {};
}

std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes) {
    if (bytes.size() > MAXDWORD) {
        return failure("WriteFile", ERROR_FILE_TOO_LARGE);
    }
    const FileHandle file(CreateFileW(utf8_to_wide(path).c_str(), GENERIC_WRITE, FILE_SHARE_READ,
                                      nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return failure("CreateFileW");
    }
    DWORD written = 0;
    if (!WriteFile(file.get(), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr)) {
        return failure("WriteFile");
    }
    if (written != bytes.size()) {
        return failure("WriteFile", ERROR_DISK_FULL);
    }
    return {};
}

std::expected<void, OsError> copy_file_replacing(const std::string& from, const std::string& to) {
    if (!CopyFileW(utf8_to_wide(from).c_str(), utf8_to_wide(to).c_str(), FALSE)) {
        return failure("CopyFileW");
    }
    return {};
}

std::expected<void, OsError> delete_file(const std::string& path) {
    if (!DeleteFileW(utf8_to_wide(path).c_str())) {
        return failure("DeleteFileW");
    }
    return {};
}

std::expected<void, OsError> delete_empty_folder(const std::string& folder) {
    // RemoveDirectoryW removes only an empty folder.
    if (!RemoveDirectoryW(utf8_to_wide(folder).c_str())) {
        return failure("RemoveDirectoryW");
    }
    return {};
}

// Browsers record where a download came from in the alternate data stream "Zone.Identifier"
// (the Mark of the Web); CopyFileW copies alternate streams along with the file. Deleting
// "<file>:Zone.Identifier" deletes just that stream ("File Streams (Local File Systems)",
// learn.microsoft.com). A file system without streams, or a file without the mark, fails the
// call harmlessly.
void remove_download_mark(const std::string& path) {
    DeleteFileW(utf8_to_wide(path + ":Zone.Identifier").c_str());
}

std::expected<std::optional<std::string>, OsError> read_file_if_present(const std::string& path) {
    const FileHandle file(CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                      nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND) {
            return std::optional<std::string>();
        }
        return failure("CreateFileW", error);
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        DWORD got = 0;
        if (!ReadFile(file.get(), buffer, sizeof buffer, &got, nullptr)) {
            return failure("ReadFile");
        }
        if (got == 0) {
            return std::optional<std::string>(std::move(content));
        }
        content.append(buffer, got);
    }
}

void OpenFileTraits::close(value_type file) noexcept {
    CloseHandle(reinterpret_cast<HANDLE>(file));
}

namespace {

HANDLE handle_of(const OpenFile& file) {
    return reinterpret_cast<HANDLE>(file.native());
}

OpenFile own(HANDLE handle) {
    return handle == INVALID_HANDLE_VALUE ? OpenFile()
                                          : OpenFile(reinterpret_cast<OpenFile::Native>(handle));
}

}  // namespace

std::expected<void, OsError> open_for_appending(const std::string& path, OpenFile& opened) {
    // GENERIC_WRITE, which FlushFileBuffers requires ("FlushFileBuffers function",
    // learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-flushfilebuffers); each write names
    // the end of the file as its place (see append_record). FILE_READ_ATTRIBUTES for
    // GetFileSizeEx, which cutting a torn record off needs.
    OpenFile file = own(CreateFileW(
        utf8_to_wide(path).c_str(), GENERIC_WRITE | FILE_READ_ATTRIBUTES,
        FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return failure("CreateFileW");
    }
    opened = std::move(file);
    return {};
}

std::expected<void, OsError> append_record(const OpenFile& file, std::string_view bytes) {
    if (bytes.size() > MAXDWORD) {
        return failure("WriteFile", ERROR_FILE_TOO_LARGE);
    }
    // Offset and OffsetHigh both 0xFFFFFFFF write at the end of the file, "functionally
    // equivalent to ... FILE_APPEND_DATA access" ("WriteFile function", Microsoft Learn).
    OVERLAPPED at_end{};
    at_end.Offset = 0xFFFFFFFF;
    at_end.OffsetHigh = 0xFFFFFFFF;
    DWORD written = 0;
    if (!WriteFile(handle_of(file), bytes.data(), static_cast<DWORD>(bytes.size()), &written,
                   &at_end)) {
        return failure("WriteFile");
    }
    if (written != bytes.size()) {
        return failure("WriteFile", ERROR_DISK_FULL);
    }
    return {};
}

std::expected<std::uint64_t, OsError> open_file_size(const OpenFile& file) {
    LARGE_INTEGER size{};
    if (!GetFileSizeEx(handle_of(file), &size)) {
        return failure("GetFileSizeEx");
    }
    return static_cast<std::uint64_t>(size.QuadPart);
}

std::expected<void, OsError> cut_file(const OpenFile& file, std::uint64_t size) {
    // Sets the end without moving the handle's file pointer, which appends do not use anyway.
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    if (!SetFileInformationByHandle(handle_of(file), FileEndOfFileInfo, &end, sizeof end)) {
        return failure("SetFileInformationByHandle");
    }
    return {};
}

std::expected<void, OsError> flush_file(const OpenFile& file) {
    if (!FlushFileBuffers(handle_of(file))) {
        return failure("FlushFileBuffers");
    }
    return {};
}

std::expected<void, OsError> lock_file_exclusively(const std::string& path, OpenFile& lock) {
    OpenFile file = own(CreateFileW(utf8_to_wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) {
        return failure("CreateFileW");
    }
    // A byte-range lock rather than an unshared open: a virus scanner or an indexer opening the
    // file for a moment must not look like a second agent. The system unlocks it when the
    // process ends, however it ends, though "the time it takes ... depends upon available system
    // resources" (LockFileEx, learn.microsoft.com/windows/win32/api/fileapi/nf-fileapi-lockfileex):
    // the next agent waits a little for it.
    OVERLAPPED whole{};
    if (!LockFileEx(handle_of(file), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0,
                    &whole)) {
        return failure("LockFileEx");
    }
    lock = std::move(file);
    return {};
}

bool locked_elsewhere(const OsError& error) {
    return error.call == "LockFileEx" &&
           (error.code == ERROR_LOCK_VIOLATION || error.code == ERROR_SHARING_VIOLATION);
}

std::expected<void, OsError> replace_file_durably(const std::string& path, std::string_view bytes) {
    if (bytes.size() > MAXDWORD) {
        return failure("WriteFile", ERROR_FILE_TOO_LARGE);
    }
    const std::wstring temporary = utf8_to_wide(path + ".new");
    std::expected<void, OsError> written;
    {
        const OpenFile file = own(CreateFileW(temporary.c_str(), GENERIC_WRITE, 0, nullptr,
                                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr));
        if (!file.valid()) {
            return failure("CreateFileW");
        }
        DWORD count = 0;
        if (!WriteFile(handle_of(file), bytes.data(), static_cast<DWORD>(bytes.size()), &count,
                       nullptr)) {
            written = failure("WriteFile");
        } else if (count != bytes.size()) {
            written = failure("WriteFile", ERROR_DISK_FULL);
        } else if (!FlushFileBuffers(handle_of(file))) {
            written = failure("FlushFileBuffers");
        }
    }
    // Deleted once its handle is closed (it was opened unshared): a half-written copy would hold
    // the space a full disk needs for every later record.
    if (!written) {
        DeleteFileW(temporary.c_str());
        return written;
    }
    // MOVEFILE_WRITE_THROUGH returns only once the rename is on the disk.
    if (!MoveFileExW(temporary.c_str(), utf8_to_wide(path).c_str(),
                     MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
        const OsError error = last_os_error("MoveFileExW");
        DeleteFileW(temporary.c_str());
        return std::unexpected(error);
    }
    return {};
}

std::string parent_folder(const std::string& path) {
    const auto separator = path.find_last_of("\\/");
    if (separator == std::string::npos) {
        return ".";
    }
    // "C:\" and "\" keep their separator: without it they would name something else.
    if (separator == 0 || (separator == 2 && path[1] == ':')) {
        return path.substr(0, separator + 1);
    }
    return path.substr(0, separator);
}

std::expected<std::optional<FileStamp>, OsError> file_stamp(const std::string& path) {
    WIN32_FILE_ATTRIBUTE_DATA data;
    if (!GetFileAttributesExW(utf8_to_wide(path).c_str(), GetFileExInfoStandard, &data)) {
        const DWORD error = GetLastError();
        if (error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND)
            return std::optional<FileStamp>();
        return failure("GetFileAttributesExW", error);
    }
    const auto ticks = [](const FILETIME& time) {
        return static_cast<std::int64_t>((static_cast<std::uint64_t>(time.dwHighDateTime) << 32) |
                                         time.dwLowDateTime);
    };
    // A file renamed into place keeps its own creation time; one written over gets a new
    // last-write time.
    return FileStamp{
        .volume = 0,
        .identity = 0,
        .size = (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow,
        .created_or_changed = ticks(data.ftCreationTime),
        .modified = ticks(data.ftLastWriteTime)};
}

}  // namespace tavrel::platform
