#include <pthread.h>
#include <time.h>

#include <memory>

#include "platform/os_error.h"
#include "platform/thread.h"

namespace tavrel::platform {
namespace {

void* run_work(void* raw) {
    const std::unique_ptr<std::function<void()>> work(static_cast<std::function<void()>*>(raw));
    (*work)();
    return nullptr;
}

struct ThreadAttributes {
    pthread_attr_t attributes;
    ThreadAttributes() { pthread_attr_init(&attributes); }
    ~ThreadAttributes() { pthread_attr_destroy(&attributes); }
    ThreadAttributes(const ThreadAttributes&) = delete;
    ThreadAttributes& operator=(const ThreadAttributes&) = delete;
};

}  // namespace

std::expected<void, std::string> start_detached_thread(std::function<void()> work,
                                                       std::size_t stack_bytes) {
    ThreadAttributes attr;
    pthread_attr_setdetachstate(&attr.attributes, PTHREAD_CREATE_DETACHED);
    pthread_attr_setstacksize(&attr.attributes, stack_bytes);
    auto owned = std::make_unique<std::function<void()>>(std::move(work));
    pthread_t thread;
    const int error = pthread_create(&thread, &attr.attributes, run_work, owned.get());
    if (error != 0) {
        return std::unexpected(os_error_text(error));
    }
    owned.release();  // the thread owns it now
    return {};
}

void sleep_milliseconds(unsigned milliseconds) {
    timespec delay{static_cast<time_t>(milliseconds / 1000),
                   static_cast<long>((milliseconds % 1000) * 1000000L)};
    while (nanosleep(&delay, &delay) != 0) {
    }
}

}  // namespace tavrel::platform
