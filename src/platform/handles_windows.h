#pragma once

#include <windows.h>

#include "platform/unique_handle.h"

// The owners of the Win32 handles used inside the platform layer. Win32 is not consistent about
// the value of "no handle": CreateFileW fails with INVALID_HANDLE_VALUE, most other calls
// (CreateEventW, OpenEventW, CreatePipe, CreateProcessW, CreateThread) with NULL, so each kind
// says which one it means.
namespace tavrel::platform {

// Handles from calls that fail with NULL: events, pipes, processes, threads.
struct KernelHandleTraits {
    using value_type = HANDLE;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type handle) noexcept { CloseHandle(handle); }
};
using KernelHandle = UniqueHandle<KernelHandleTraits>;

// Handles from CreateFileW, which fails with INVALID_HANDLE_VALUE.
struct FileHandleTraits {
    using value_type = HANDLE;
    static value_type invalid() noexcept { return INVALID_HANDLE_VALUE; }
    static void close(value_type handle) noexcept { CloseHandle(handle); }
};
using FileHandle = UniqueHandle<FileHandleTraits>;

// An open key of the registry.
struct RegistryKeyTraits {
    using value_type = HKEY;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type key) noexcept { RegCloseKey(key); }
};
using RegistryKey = UniqueHandle<RegistryKeyTraits>;

// A view of a file mapping (shared memory), from MapViewOfFile, which fails with NULL.
struct MappedViewTraits {
    using value_type = void*;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type view) noexcept { UnmapViewOfFile(view); }
};
using MappedView = UniqueHandle<MappedViewTraits>;

// Text the system allocated with LocalAlloc for the caller (ConvertSidToStringSidW and the like).
struct LocalWideTextTraits {
    using value_type = wchar_t*;
    static value_type invalid() noexcept { return nullptr; }
    static void close(value_type text) noexcept { LocalFree(text); }
};
using LocalWideText = UniqueHandle<LocalWideTextTraits>;

}  // namespace tavrel::platform
