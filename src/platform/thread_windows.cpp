#include "platform/thread.h"

#include <windows.h>

#include <memory>

#include "platform/handles_windows.h"
#include "platform/os_error.h"

namespace tavrel::platform {
namespace {

DWORD WINAPI run_work(void* parameter) {
    const std::unique_ptr<std::function<void()>> work(
        static_cast<std::function<void()>*>(parameter));
    (*work)();
    return 0;
}

}  // namespace

std::expected<void, std::string> start_detached_thread(std::function<void()> work,
                                                       std::size_t stack_bytes) {
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    // Without the reservation flag the size would be committed memory, not address space.
    // Closed on return: the thread is detached, nobody waits for it.
    const KernelHandle thread(CreateThread(nullptr, stack_bytes, run_work, owned.get(),
                                           STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr));
    if (!thread.valid()) {
        return std::unexpected(os_error_text(static_cast<int>(GetLastError())));
    }
    owned.release();  // the thread owns the work now
    return {};
}

void sleep_milliseconds(unsigned milliseconds) {
    Sleep(milliseconds);
}

}  // namespace tavrel::platform
