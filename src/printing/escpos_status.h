#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>

#include "printing/printer_status.h"

// The real-time status requests of ESC/POS printers (DLE EOT n) and what their replies mean.
namespace tavrel {

// DLE EOT 1 (printer), DLE EOT 2 (offline cause), DLE EOT 4 (paper roll sensor). A printer
// answers each with one byte at once, even while offline or with a full buffer, and prints none
// of them. DLE EOT 3 (error cause) is left out: offline cause bit 6 already reports any error,
// and its causes have no word of their own here.
inline constexpr std::array<std::uint8_t, 9> ESCPOS_STATUS_REQUESTS{
    0x10, 0x04, 0x01, 0x10, 0x04, 0x02, 0x10, 0x04, 0x04,
};
inline constexpr std::size_t ESCPOS_STATUS_REPLY_COUNT = 3;

// A status reply has bits 1 and 4 set and bits 0 and 7 clear; any other byte is not one.
bool is_escpos_status_reply(std::uint8_t byte);

// The reply in what a printer sent back to one request: exactly one byte, a status reply. None for
// nothing, for a byte that is no status reply, and for several bytes (whatever each looks like:
// a printer answering one request with more is not answering it as asked).
std::optional<std::uint8_t> escpos_status_reply_in(std::span<const std::uint8_t> received);

// The state from the replies to ESCPOS_STATUS_REQUESTS, in order; none unless there are exactly
// three and each is a status reply.
std::optional<PrinterStatus> decode_escpos_status(std::span<const std::uint8_t> replies);

}  // namespace tavrel
