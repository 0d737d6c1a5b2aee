#pragma once

#include <cups/cups.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "printing/printer_names.h"
#include "printing/printer_status.h"

// The CUPS side of printing (Linux): one connection of its own per call, and no call to the
// scheduler that can wait without bound.
namespace tavrel::cups {

// How long any single wait for the scheduler may take before the call gives up.
inline constexpr std::chrono::milliseconds SCHEDULER_TIME_LIMIT{10000};

struct IppDelete {
    void operator()(ipp_t* ipp) const { ippDelete(ipp); }
};
using IppMessage = std::unique_ptr<ipp_t, IppDelete>;

// A connection to the scheduler that the calling thread's CUPS settings name (CUPS_SERVER,
// client.conf). Not movable: libcups keeps a pointer to it for the time-out callback.
class Scheduler {
  public:
    Scheduler() = default;
    Scheduler(const Scheduler&) = delete;
    Scheduler& operator=(const Scheduler&) = delete;

    // The error reads "the print system is not reachable (no CUPS scheduler answers at
    // {address})".
    std::expected<void, std::string> connect(std::chrono::milliseconds limit);
    http_t* http() const { return http_.get(); }
    const std::string& address() const { return address_; }
    bool timed_out() const { return timed_out_; }
    // The last failure on this connection, on one line; a time-out says so.
    std::string last_error() const;

  private:
    struct HttpClose {
        void operator()(http_t* http) const { httpClose(http); }
    };
    static int give_up(http_t* http, void* self);

    std::unique_ptr<http_t, HttpClose> http_;
    std::string address_;
    std::chrono::milliseconds limit_{};
    bool timed_out_ = false;
};

// "10 s", or "1500 ms" for a limit that is no whole number of seconds.
std::string limit_text(std::chrono::milliseconds limit);

// The public operations with the scheduler's time limit as a parameter.
std::expected<PrinterNameList, std::string> enumerate_printers_within(
    std::chrono::milliseconds limit);
std::expected<void, std::string> send_raw_spooler_within(std::string_view printer_name,
                                                         std::span<const std::uint8_t> data,
                                                         std::chrono::milliseconds limit);
std::expected<PrinterStatus, std::string> query_spooler_status_within(
    std::string_view printer_name, std::chrono::milliseconds limit);

}  // namespace tavrel::cups
