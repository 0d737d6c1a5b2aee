#pragma once

#include <string>

namespace tavrel {

// Why a job did not reach its printer as a whole.
struct DeliveryFailure {
    std::string message;  // the transport's own words, as the page and the log get them
    // Bytes of the job went out before the failure, so the printer may hold and print some or all
    // of it: nobody can tell, and printing the job again could print it twice.
    bool maybe_printed = false;
};

}  // namespace tavrel
