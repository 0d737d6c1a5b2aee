#include "printing/easy_print.h"

#include <algorithm>
#include <array>
#include <cctype>

namespace tavrel {

bool is_easy_print_driver(std::string_view driver_name) {
    constexpr std::array<std::string_view, 2> NAMES{"Remote Desktop Easy Print",
                                                    "Terminal Services Easy Print"};
    // Driver names are compared without regard to case on Windows.
    const auto same = [](std::string_view a, std::string_view b) {
        return std::ranges::equal(a, b, [](char x, char y) {
            return std::tolower(static_cast<unsigned char>(x)) ==
                   std::tolower(static_cast<unsigned char>(y));
        });
    };
    return std::ranges::any_of(NAMES,
                               [&](std::string_view name) { return same(driver_name, name); });
}

std::string easy_print_message(std::string_view printer_name) {
    return "\"" + std::string(printer_name) +
           "\" is redirected through Remote Desktop Easy Print, which cannot print raw receipt "
           "data. An administrator can turn off the group policy \"Use Remote Desktop Easy Print "
           "printer driver first\" (Computer Configuration > Administrative Templates > Windows "
           "Components > Remote Desktop Services > Remote Desktop Session Host > Printer "
           "Redirection) and install the printer's own driver on the server, or the till can "
           "print to the printer's network address instead.";
}

}  // namespace tavrel
