#pragma once

#include <optional>
#include <string>

namespace tavrel {

// The parts of one HTTP request that the agent looks at.
struct Request {
    std::string method;  // as received, never empty
    std::string path;    // request target including the query; "/" when absent
    std::optional<std::string> origin;
    std::optional<std::string> token;  // "x-tavrel-print-token"
    std::optional<std::string> host;
    std::string body;  // UTF-8, invalid sequences replaced by U+FFFD
};

}  // namespace tavrel
