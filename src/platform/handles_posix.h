#pragma once

#include <unistd.h>

#include "platform/unique_handle.h"

namespace tavrel::platform {

// A file descriptor (a file, a pipe's end, a socket used inside the platform layer).
struct FileDescriptorTraits {
    using value_type = int;
    static constexpr value_type invalid() noexcept { return -1; }
    // The descriptor is gone after close even when it reports EINTR, so nothing is retried.
    static void close(value_type fd) noexcept { ::close(fd); }
};
using FileDescriptor = UniqueHandle<FileDescriptorTraits>;

}  // namespace tavrel::platform
