// Experiment for the memory figures in docs/performance.md, not part of the product: no printer
// list at all, so no libcups in the process (the floor an agent would reach if it asked CUPS
// from a short-lived child process instead).
#include "printing/printer_enumeration.h"

namespace tavrel {

std::expected<PrinterNameList, std::string> enumerate_printers() {
    return PrinterNameList{};
}

}  // namespace tavrel
