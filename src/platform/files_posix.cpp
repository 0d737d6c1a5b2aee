#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/handles_posix.h"
#include "platform/os_error.h"

#include "platform/files.h"

namespace tavrel::platform {
namespace {

std::unexpected<OsError> failure(const char* call, int code = errno) {
    return std::unexpected(OsError{call, code});
}

// Writes every byte; a write that takes none means the file system is full.
std::expected<void, OsError> write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t written = ::write(fd, bytes.data(), bytes.size());
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return failure("write", written < 0 ? errno : ENOSPC);
        bytes.remove_prefix(static_cast<std::size_t>(written));
    }
    return {};
}

}  // namespace

std::optional<std::uint64_t> file_size(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0)
        return std::nullopt;
    return static_cast<std::uint64_t>(info.st_size);
}

bool file_exists(const std::string& path) {
    struct stat info {};
    return ::stat(path.c_str(), &info) == 0;
}

std::expected<void, OsError> rename_replacing(const std::string& from, const std::string& to) {
    if (std::rename(from.c_str(), to.c_str()) != 0)
        return failure("rename");
    return {};
}

std::expected<void, OsError> append_to_file(const std::string& path, std::string_view bytes) {
    const FileDescriptor file(
        ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644));
    if (!file.valid())
        return failure("open");
    const ssize_t written = ::write(file.get(), bytes.data(), bytes.size());
    if (written < 0)
        return failure("write");
    if (written != static_cast<ssize_t>(bytes.size()))
        return failure("write", ENOSPC);
    return {};
}

std::string join_path(const std::string& base, std::string_view name) {
    std::string joined = base;
    if (!joined.empty() && joined.back() != '/')
        joined += '/';
    joined += name;
    return joined;
}

std::expected<void, OsError> create_folders(const std::string& folder) {
    const std::string path = folder + "/";
    for (auto slash = path.find('/', 1); slash != std::string::npos;
         slash = path.find('/', slash + 1)) {
        if (path[slash - 1] == '/')
            continue;
        const std::string level = path.substr(0, slash);
        if (::mkdir(level.c_str(), 0755) != 0 && errno != EEXIST)
            return failure("mkdir");
    }
    struct stat info {};
    if (::stat(folder.c_str(), &info) != 0)
        return failure("stat");
    if (!S_ISDIR(info.st_mode))
        return failure("mkdir", ENOTDIR);
    return {};
}

std::expected<void, OsError> write_file(const std::string& path, std::string_view bytes) {
    const FileDescriptor file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!file.valid())
        return failure("open");
    return write_all(file.get(), bytes);
}

std::expected<void, OsError> copy_file_replacing(const std::string& from, const std::string& to) {
    const auto bytes = read_whole_file(from);
    if (!bytes)
        return failure("read");
    // Written beside the target and renamed, so a running copy of the target keeps its file.
    const std::string temporary = to + ".new";
    if (auto written = write_file(temporary, *bytes); !written)
        return written;
    struct stat info {};
    // Without the source's mode the copy keeps write_file's 0644: still runnable by its owner
    // through a shell, so a refused chmod is not worth failing the copy for.
    if (::stat(from.c_str(), &info) == 0)
        (void)::chmod(temporary.c_str(), info.st_mode & 07777);
    if (std::rename(temporary.c_str(), to.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure("rename", error);
    }
    return {};
}

std::expected<void, OsError> delete_file(const std::string& path) {
    if (::unlink(path.c_str()) != 0)
        return failure("unlink");
    return {};
}

std::expected<void, OsError> delete_empty_folder(const std::string& folder) {
    if (::rmdir(folder.c_str()) != 0)
        return failure("rmdir");
    return {};
}

// Linux files carry no download mark of the kind Windows asks about.
void remove_download_mark(const std::string&) {}

std::expected<std::optional<std::string>, OsError> read_file_if_present(const std::string& path) {
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!file.valid()) {
        if (errno == ENOENT)
            return std::optional<std::string>();
        return failure("open");
    }
    std::string content;
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(file.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            return failure("read");
        if (got == 0)
            return std::optional<std::string>(std::move(content));
        content.append(buffer, static_cast<std::size_t>(got));
    }
}

void OpenFileTraits::close(value_type file) noexcept {
    ::close(static_cast<int>(file));
}

std::expected<void, OsError> open_for_appending(const std::string& path, OpenFile& file) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0)
        return failure("open");
    file = OpenFile(fd);
    return {};
}

std::expected<void, OsError> append_record(const OpenFile& file, std::string_view bytes) {
    const int fd = static_cast<int>(file.native());
    ssize_t written;
    do {
        written = ::write(fd, bytes.data(), bytes.size());
    } while (written < 0 && errno == EINTR);
    if (written < 0)
        return failure("write");
    if (static_cast<std::size_t>(written) != bytes.size())
        return failure("write", ENOSPC);
    return {};
}

std::expected<std::uint64_t, OsError> open_file_size(const OpenFile& file) {
    struct stat info {};
    if (::fstat(static_cast<int>(file.native()), &info) != 0)
        return failure("fstat");
    return static_cast<std::uint64_t>(info.st_size);
}

std::expected<void, OsError> cut_file(const OpenFile& file, std::uint64_t size) {
    int result;
    do {
        result = ::ftruncate(static_cast<int>(file.native()), static_cast<off_t>(size));
    } while (result != 0 && errno == EINTR);
    if (result != 0)
        return failure("ftruncate");
    return {};
}

std::expected<void, OsError> flush_file(const OpenFile& file) {
    // The data and the size, which is what a reader needs after a power loss; the time stamps
    // may stay behind.
    if (::fdatasync(static_cast<int>(file.native())) != 0)
        return failure("fdatasync");
    return {};
}

std::expected<void, OsError> lock_file_exclusively(const std::string& path, OpenFile& lock) {
    OpenFile file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file.valid())
        return failure("open");
    // flock belongs to this open file, so the lock ends with the process even after SIGKILL.
    if (::flock(static_cast<int>(file.native()), LOCK_EX | LOCK_NB) != 0)
        return failure("flock");
    lock = std::move(file);
    return {};
}

bool locked_elsewhere(const OsError& error) {
    return error.call == "flock" && error.code == EWOULDBLOCK;
}

std::expected<void, OsError> replace_file_durably(const std::string& path, std::string_view bytes) {
    const std::string temporary = path + ".new";
    {
        const FileDescriptor file(
            ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600));
        if (!file.valid())
            return failure("open");
        // A half-written copy would hold the space a full disk needs for every later record.
        auto written = write_all(file.get(), bytes);
        if (written && ::fsync(file.get()) != 0)
            written = failure("fsync");
        if (!written) {
            ::unlink(temporary.c_str());
            return written;
        }
    }
    if (std::rename(temporary.c_str(), path.c_str()) != 0) {
        const int error = errno;
        ::unlink(temporary.c_str());
        return failure("rename", error);
    }
    // The rename itself is durable once the folder is on the disk. The new content is already
    // there, so a folder that cannot be synced costs only the guarantee against a power loss.
    const FileDescriptor folder(::open(parent_folder(path).c_str(), O_RDONLY | O_CLOEXEC));
    if (folder.valid())
        (void)::fsync(folder.get());
    return {};
}

std::string parent_folder(const std::string& path) {
    const auto slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

std::expected<std::optional<FileStamp>, OsError> file_stamp(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        if (errno == ENOENT || errno == ENOTDIR)
            return std::optional<FileStamp>();
        return failure("stat");
    }
    const auto nanoseconds = [](const timespec& time) {
        return static_cast<std::int64_t>(time.tv_sec) * 1'000'000'000 + time.tv_nsec;
    };
    return FileStamp{.volume = static_cast<std::uint64_t>(info.st_dev),
                     .identity = static_cast<std::uint64_t>(info.st_ino),
                     .size = static_cast<std::uint64_t>(info.st_size),
                     .created_or_changed = nanoseconds(info.st_ctim),
                     .modified = nanoseconds(info.st_mtim)};
}

}  // namespace tavrel::platform
