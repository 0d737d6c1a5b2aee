#include "printing/spooler_status.h"

#include <array>
#include <string_view>
#include <utility>

namespace tavrel {
namespace {

// The PRINTER_STATUS_* and PRINTER_ATTRIBUTE_* values of winspool.h ("PRINTER_INFO_2 structure",
// https://learn.microsoft.com/en-us/windows/win32/printdocs/printer-info-2); the Windows build
// checks them against the header.
constexpr std::array<std::pair<std::uint32_t, StatusReason>, 13> WINDOWS_STATUS_REASONS{{
    {0x00000001, StatusReason::paused},              // PAUSED
    {0x00000002, StatusReason::error},               // ERROR
    {0x00000004, StatusReason::not_accepting_jobs},  // PENDING_DELETION
    {0x00000008, StatusReason::paper_jam},           // PAPER_JAM
    {0x00000010, StatusReason::paper_out},           // PAPER_OUT
    {0x00000040, StatusReason::error},               // PAPER_PROBLEM
    {0x00000080, StatusReason::offline},             // OFFLINE
    {0x00000800, StatusReason::error},               // OUTPUT_BIN_FULL
    {0x00001000, StatusReason::offline},             // NOT_AVAILABLE
    {0x00040000, StatusReason::error},               // NO_TONER
    {0x00100000, StatusReason::error},               // USER_INTERVENTION
    {0x00200000, StatusReason::error},               // OUT_OF_MEMORY
    {0x00400000, StatusReason::cover_open},          // DOOR_OPEN
}};
// The JOB_STATUS_* values that say why a queued job does not print ("JOB_INFO_1 structure",
// https://learn.microsoft.com/en-us/windows/win32/printdocs/job-info-1); a paused job holds up
// only itself, and the others (spooling, printing, printed, ...) are a job's normal course.
constexpr std::array<std::pair<std::uint32_t, StatusReason>, 5> WINDOWS_JOB_REASONS{{
    {0x00000002, StatusReason::error},      // ERROR
    {0x00000020, StatusReason::offline},    // OFFLINE
    {0x00000040, StatusReason::paper_out},  // PAPEROUT
    {0x00000200, StatusReason::error},      // BLOCKED_DEVQ: the driver cannot print the job
    {0x00000400, StatusReason::error},      // USER_INTERVENTION
}};
constexpr std::uint32_t WINDOWS_SERVER_UNKNOWN = 0x00800000;
constexpr std::uint32_t WINDOWS_WORK_OFFLINE = 0x00000400;

std::string_view without_suffix(std::string_view reason) {
    for (const std::string_view suffix : {"-error", "-warning", "-report"}) {
        if (reason.ends_with(suffix)) {
            return reason.substr(0, reason.size() - suffix.size());
        }
    }
    return reason;
}

// RFC 8011 keywords and the ones CUPS itself adds; a severity suffix does not change the word.
constexpr std::array<std::pair<std::string_view, StatusReason>, 12> CUPS_REASONS{{
    {"media-empty", StatusReason::paper_out},
    {"media-needed", StatusReason::paper_out},
    {"media-low", StatusReason::paper_low},
    {"media-jam", StatusReason::paper_jam},
    {"door-open", StatusReason::cover_open},
    {"cover-open", StatusReason::cover_open},
    {"interlock-open", StatusReason::cover_open},
    {"offline", StatusReason::offline},
    {"shutdown", StatusReason::offline},
    {"paused", StatusReason::paused},
    {"stopped", StatusReason::paused},
    {"moving-to-paused", StatusReason::paused},
}};

constexpr int CUPS_PRINTER_STOPPED = 5;

}  // namespace

PrinterStatus status_from_windows_spooler(std::uint32_t status_bits, std::uint32_t attributes,
                                          std::uint32_t queued_jobs,
                                          std::span<const std::uint32_t> job_status_bits) {
    PrinterStatus status;
    status.source = StatusSource::spooler;
    status.queued_jobs = queued_jobs;
    for (const auto& [bit, reason] : WINDOWS_STATUS_REASONS) {
        if ((status_bits & bit) != 0) {
            add_reason(status, reason);
        }
    }
    if ((status_bits & WINDOWS_SERVER_UNKNOWN) != 0) {
        add_reason(status, StatusReason::error);
    }
    if ((attributes & WINDOWS_WORK_OFFLINE) != 0) {
        add_reason(status, StatusReason::offline);  // "Use Printer Offline" in the queue's menu
    }
    for (const std::uint32_t job : job_status_bits) {
        for (const auto& [bit, reason] : WINDOWS_JOB_REASONS) {
            if ((job & bit) != 0) {
                add_reason(status, reason);
            }
        }
    }
    settle_readiness(status);
    return status;
}

PrinterStatus status_from_cups(int printer_state, std::span<const std::string> state_reasons,
                               bool accepting_jobs, std::size_t queued_jobs) {
    PrinterStatus status;
    status.source = StatusSource::spooler;
    status.queued_jobs = queued_jobs;
    for (const std::string& reason : state_reasons) {
        const std::string_view base = without_suffix(reason);
        bool known = false;
        for (const auto& [keyword, mapped] : CUPS_REASONS) {
            if (base == keyword) {
                add_reason(status, mapped);
                known = true;
            }
        }
        // Any other reason of error severity stops the printer for a cause we have no word for.
        if (!known && std::string_view(reason).ends_with("-error")) {
            add_reason(status, StatusReason::error);
        }
    }
    if (printer_state == CUPS_PRINTER_STOPPED) {
        add_reason(status, StatusReason::paused);
    }
    if (!accepting_jobs) {
        add_reason(status, StatusReason::not_accepting_jobs);
    }
    settle_readiness(status);
    return status;
}

}  // namespace tavrel
