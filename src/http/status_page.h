#pragma once

#include <cstdint>
#include <string>

namespace tavrel {

struct StatusPageValues {
    std::uint16_t port = 0;
    bool port_from_policy = false;  // "(policy)" after the address
    std::string autostart;          // "On", "Off (run --install)" or "Unknown"
    std::string printers;           // a count, or "not available"
    std::string token;              // "Required" or "Not required"
    std::string job_ids;            // "Yes", or "No — {why}": whether job ids survive a restart
    std::string warning;            // said under the rows when not empty (plain text)
    bool in_terminal = false;  // started in a terminal or console window, which ends it when closed
};

std::string render_status_page(const StatusPageValues& values);

}  // namespace tavrel
