#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "printing/printer_status.h"

// The spooler's view of an installed printer, in the words pages see. Pure mappings, so both
// systems' rules are tested everywhere.
namespace tavrel {

// PRINTER_INFO_2's Status bits, Attributes and cJobs (GetPrinterW level 2), and the Status bits
// of the jobs in the queue (JOB_INFO_1, EnumJobsW level 1). The spooler refreshes a printer's own
// status only while it sends a job, so an idle queue looks ready; a job stuck in the queue
// (offline, out of paper, in error) tells what the printer's status does not, and every receipt
// after it waits behind it.
PrinterStatus status_from_windows_spooler(std::uint32_t status_bits, std::uint32_t attributes,
                                          std::uint32_t queued_jobs,
                                          std::span<const std::uint32_t> job_status_bits = {});

// A CUPS queue's printer-state (3 idle, 4 processing, 5 stopped), printer-state-reasons,
// printer-is-accepting-jobs and queued-job-count.
PrinterStatus status_from_cups(int printer_state, std::span<const std::string> state_reasons,
                               bool accepting_jobs, std::size_t queued_jobs);

}  // namespace tavrel
