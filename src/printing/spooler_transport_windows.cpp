#include "printing/spooler_transport.h"

#include <windows.h>
#include <winspool.h>

#include <memory>
#include <string>
#include <vector>

#include "platform/wide_text_windows.h"
#include "printing/easy_print.h"
#include "printing/printer_names.h"
#include "printing/spooler_status.h"
#include "printing/spooler_transport_test_seam_windows.h"

namespace tavrel {
namespace {

struct PrinterClose {
    void operator()(HANDLE printer) const { ClosePrinter(printer); }
};
using PrinterHandle = std::unique_ptr<void, PrinterClose>;

// Ends a started document or page when it goes out of scope. Declared after what it belongs to,
// so cleanup runs in reverse: page, document, printer. Results of the end calls do not matter.
class StartedStep {
  public:
    using End = BOOL(WINAPI*)(HANDLE);
    StartedStep(HANDLE printer, End end) : printer_(printer), end_(end) {}
    StartedStep(const StartedStep&) = delete;
    StartedStep& operator=(const StartedStep&) = delete;
    ~StartedStep() {
        if (end_ != nullptr)
            end_(printer_);
    }
    // The job was cancelled: there is nothing left to end.
    void dismiss() { end_ = nullptr; }

  private:
    HANDLE printer_;
    End end_;
};

// The values the spooler status mapping is written against.
static_assert(PRINTER_STATUS_PAUSED == 0x1 && PRINTER_STATUS_ERROR == 0x2 &&
              PRINTER_STATUS_PENDING_DELETION == 0x4 && PRINTER_STATUS_PAPER_JAM == 0x8 &&
              PRINTER_STATUS_PAPER_OUT == 0x10 && PRINTER_STATUS_PAPER_PROBLEM == 0x40 &&
              PRINTER_STATUS_OFFLINE == 0x80 && PRINTER_STATUS_OUTPUT_BIN_FULL == 0x800 &&
              PRINTER_STATUS_NOT_AVAILABLE == 0x1000 && PRINTER_STATUS_NO_TONER == 0x40000 &&
              PRINTER_STATUS_USER_INTERVENTION == 0x100000 &&
              PRINTER_STATUS_OUT_OF_MEMORY == 0x200000 && PRINTER_STATUS_DOOR_OPEN == 0x400000 &&
              PRINTER_STATUS_SERVER_UNKNOWN == 0x800000 && PRINTER_ATTRIBUTE_WORK_OFFLINE == 0x400);
static_assert(JOB_STATUS_ERROR == 0x2 && JOB_STATUS_OFFLINE == 0x20 &&
              JOB_STATUS_PAPEROUT == 0x40 && JOB_STATUS_BLOCKED_DEVQ == 0x200 &&
              JOB_STATUS_USER_INTERVENTION == 0x400);

// The queue's first jobs are enough: jobs print in order, so one stuck near the front holds up
// every receipt after it.
constexpr DWORD MOST_JOBS_READ = 64;

// The Status bits of the queue's first jobs; none when they cannot be read (the queue changed
// between the two calls each time, or the spooler refused), and the printer's own status must do.
std::vector<std::uint32_t> queued_job_statuses(HANDLE printer) {
    for (int attempt = 0; attempt < 3; ++attempt) {
        DWORD needed = 0;
        DWORD count = 0;
        if (EnumJobsW(printer, 0, MOST_JOBS_READ, 1, nullptr, 0, &needed, &count)) {
            return {};  // an empty queue needs no buffer
        }
        if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed == 0) {
            return {};
        }
        // JOB_INFO_1W holds pointers: the buffer is aligned for them.
        std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) /
                                          sizeof(std::uint64_t));
        if (!EnumJobsW(printer, 0, MOST_JOBS_READ, 1, reinterpret_cast<BYTE*>(buffer.data()),
                       static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed,
                       &count)) {
            continue;  // more jobs came meanwhile
        }
        const auto* jobs = reinterpret_cast<const JOB_INFO_1W*>(buffer.data());
        std::vector<std::uint32_t> statuses;
        for (DWORD i = 0; i < count; ++i) {
            statuses.push_back(jobs[i].Status);
        }
        return statuses;
    }
    return {};
}

std::string code_text(DWORD code) {
    return "(Windows error " + std::to_string(code) + ")";
}

// What GetPrinterW level 2 says of an open printer, in the parts used here.
struct PrinterInfo {
    DWORD status = 0;
    DWORD attributes = 0;
    DWORD queued_jobs = 0;
    std::string driver;
};

std::expected<PrinterInfo, std::string> read_printer_info(HANDLE printer, const std::string& name) {
    const auto failed = [&](DWORD code) {
        return std::unexpected("Could not read the state of \"" + name + "\" " + code_text(code) +
                               ".");
    };
    // The size first, then the record with the strings it points into.
    DWORD needed = 0;
    GetPrinterW(printer, 2, nullptr, 0, &needed);
    if (needed < sizeof(PRINTER_INFO_2W)) {
        return failed(GetLastError());
    }
    // PRINTER_INFO_2W holds pointers: the buffer is aligned for them.
    std::vector<std::uint64_t> buffer((needed + sizeof(std::uint64_t) - 1) / sizeof(std::uint64_t));
    if (!GetPrinterW(printer, 2, reinterpret_cast<BYTE*>(buffer.data()),
                     static_cast<DWORD>(buffer.size() * sizeof(std::uint64_t)), &needed)) {
        return failed(GetLastError());
    }
    const auto* info = reinterpret_cast<const PRINTER_INFO_2W*>(buffer.data());
    return PrinterInfo{
        info->Status, info->Attributes, info->cJobs,
        info->pDriverName != nullptr ? platform::wide_to_utf8(info->pDriverName) : std::string()};
}

SpoolerWrite& spooler_write() {
    static SpoolerWrite write = WritePrinter;
    return write;
}

// A job that failed part-way is cancelled rather than ended: EndDocPrinter would hand the spooler
// what was written, and half a receipt would print later. AbortPrinter deletes the job's spool
// file ("AbortPrinter function", https://learn.microsoft.com/windows/win32/printdocs/abortprinter;
// the job sequence StartDocPrinter, StartPagePrinter, WritePrinter, EndPagePrinter, EndDocPrinter
// in "WritePrinter function", https://learn.microsoft.com/windows/win32/printdocs/writeprinter).
// The sentence for the page's answer.
std::string cancel_written_part(HANDLE printer, StartedStep& page, StartedStep& document) {
    if (AbortPrinter(printer)) {
        page.dismiss();
        document.dismiss();
        return " The part already written was cancelled in the spooler, so no half receipt "
               "prints later.";
    }
    const DWORD code = GetLastError();
    return " The spooler could not cancel the part already written " + code_text(code) +
           ": part of the receipt may print.";
}

}  // namespace

std::expected<void, std::string> send_raw_spooler(std::string_view printer_name,
                                                  std::span<const std::uint8_t> data) {
    if (printer_name_is_blank(printer_name)) {
        return std::unexpected(std::string(NO_PRINTER_NAME_MESSAGE));
    }
    const std::string name(printer_name);
    std::wstring wide_name = platform::utf8_to_wide(printer_name);
    std::wstring document_name = platform::utf8_to_wide(SPOOLER_DOCUMENT_NAME);
    std::wstring data_type = L"RAW";
    // The caller's buffer goes in one call; the size of a job fits the 32-bit count.
    const auto total = static_cast<DWORD>(data.size());
    DWORD written = 0;
    {
        // Each error code is read right after its failing call, before the cleanup that the
        // return sets off can change it.
        HANDLE opened = nullptr;
        if (!OpenPrinterW(wide_name.data(), &opened, nullptr)) {
            const DWORD code = GetLastError();
            return std::unexpected("OpenPrinter failed " + code_text(code) + ". Is \"" + name +
                                   "\" installed for this Windows user?");
        }
        const PrinterHandle printer(opened);
        // A printer whose state cannot be read may still print: only a known Easy Print driver
        // stops the job before the spooler turns it into a document that cannot print.
        if (auto info = read_printer_info(opened, name);
            info && is_easy_print_driver(info->driver)) {
            return std::unexpected(easy_print_message(name));
        }

        DOC_INFO_1W document{};
        document.pDocName = document_name.data();
        document.pOutputFile = nullptr;
        document.pDatatype = data_type.data();
        if (StartDocPrinterW(opened, 1, reinterpret_cast<BYTE*>(&document)) == 0) {
            const DWORD code = GetLastError();
            return std::unexpected("The print spooler rejected the job for \"" + name + "\" " +
                                   code_text(code) + ".");
        }
        StartedStep document_started(opened, EndDocPrinter);

        if (!StartPagePrinter(opened)) {
            const DWORD code = GetLastError();
            return std::unexpected("StartPagePrinter failed " + code_text(code) + ".");
        }
        StartedStep page_started(opened, EndPagePrinter);

        if (!spooler_write()(opened, const_cast<std::uint8_t*>(data.data()), total, &written)) {
            const DWORD code = GetLastError();
            return std::unexpected("WritePrinter failed for \"" + name + "\" " + code_text(code) +
                                   "." +
                                   cancel_written_part(opened, page_started, document_started));
        }
        if (written != total) {
            return std::unexpected("Only " + std::to_string(written) + " of " +
                                   std::to_string(total) + " bytes were accepted by the spooler." +
                                   cancel_written_part(opened, page_started, document_started));
        }
    }
    return {};
}

void write_spooler_data_with(SpoolerWrite write) {
    spooler_write() = write != nullptr ? write : WritePrinter;
}

std::expected<PrinterStatus, std::string> query_spooler_status(std::string_view printer_name) {
    if (printer_name_is_blank(printer_name)) {
        return std::unexpected(std::string(NO_PRINTER_NAME_MESSAGE));
    }
    const std::string name(printer_name);
    std::wstring wide_name = platform::utf8_to_wide(printer_name);
    HANDLE opened = nullptr;
    if (!OpenPrinterW(wide_name.data(), &opened, nullptr)) {
        const DWORD code = GetLastError();
        return std::unexpected("OpenPrinter failed " + code_text(code) + ". Is \"" + name +
                               "\" installed for this Windows user?");
    }
    const PrinterHandle printer(opened);
    auto info = read_printer_info(opened, name);
    if (!info) {
        return std::unexpected(std::move(info.error()));
    }
    if (is_easy_print_driver(info->driver)) {
        return std::unexpected(easy_print_message(name));
    }
    return status_from_windows_spooler(info->status, info->attributes, info->queued_jobs,
                                       queued_job_statuses(opened));
}

}  // namespace tavrel
