#include "printing/cups_scheduler.h"

#include <algorithm>

#include "printing/printer_enumeration.h"

namespace tavrel::cups {
namespace {

// libcups would otherwise ask for a password on the terminal the agent was started from.
const char* no_password(const char* /*prompt*/, http_t* /*http*/, const char* /*method*/,
                        const char* /*resource*/, void* /*user_data*/) {
    return nullptr;
}

std::string one_line(std::string text) {
    std::replace_if(
        text.begin(), text.end(), [](char c) { return c == '\n' || c == '\r'; }, ' ');
    return text;
}

std::string last_cups_error() {
    const char* text = cupsLastErrorString();
    return one_line(text != nullptr ? text : ippErrorString(cupsLastError()));
}

}  // namespace

std::string limit_text(std::chrono::milliseconds limit) {
    if (limit.count() % 1000 == 0) {
        return std::to_string(limit.count() / 1000) + " s";
    }
    return std::to_string(limit.count()) + " ms";
}

int Scheduler::give_up(http_t* /*http*/, void* self) {
    static_cast<Scheduler*>(self)->timed_out_ = true;
    return 0;
}

std::expected<void, std::string> Scheduler::connect(std::chrono::milliseconds limit) {
    cupsSetPasswordCB2(no_password, nullptr);  // affects the calling thread only
    limit_ = limit;
    const std::string server = cupsServer();
    const int port = ippPort();
    address_ = server.starts_with('/') ? server : server + ":" + std::to_string(port);
    http_.reset(httpConnect2(server.c_str(), port, nullptr, AF_UNSPEC, cupsEncryption(), 1,
                             static_cast<int>(limit.count()), nullptr));
    if (!http_) {
        // libcups says "Host is down" for a refused connection too: the address is what helps.
        return std::unexpected(std::string(PRINT_SYSTEM_UNREACHABLE) +
                               " (no CUPS scheduler answers at " + address_ + ")");
    }
    // Every later wait for the scheduler (sending or receiving) ends after the limit: the
    // callback declines to wait longer.
    httpSetTimeout(http_.get(), static_cast<double>(limit.count()) / 1000.0, give_up, this);
    return {};
}

std::string Scheduler::last_error() const {
    if (timed_out_) {
        return "the scheduler at " + address_ + " did not answer within " + limit_text(limit_);
    }
    return last_cups_error();
}

}  // namespace tavrel::cups
