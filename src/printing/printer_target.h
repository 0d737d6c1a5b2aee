#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace tavrel {

// A printer reached over raw TCP.
struct NetworkPrinter {
    std::string host;    // an IP address or a host name, as the page gave it (empty when none)
    std::uint16_t port;  // the port connected to
};

// A printer installed on this machine, reached through the spooler.
struct InstalledPrinter {
    std::string name;  // as the page gave it (empty when none: the spooler refuses it)
};

// Where a job's bytes, or the status questions, go.
using PrinterTarget = std::variant<NetworkPrinter, InstalledPrinter>;

// "tcp" or "spooler": how answers and the log name the transport.
inline std::string_view transport_name(const PrinterTarget& target) {
    return std::holds_alternative<NetworkPrinter>(target) ? "tcp" : "spooler";
}

}  // namespace tavrel
