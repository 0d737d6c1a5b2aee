#pragma once

#include <optional>
#include <string>

namespace tavrel {

class PageUnderWay;

// The parts of one HTTP request that the agent looks at.
struct Request {
    std::string method;  // as received, never empty
    std::string path;    // request target including the query; "/" when absent
    std::optional<std::string> origin;
    std::optional<std::string> token;  // "x-tavrel-print-token"
    std::optional<std::string> host;
    // The body bytes as received. They may be invalid UTF-8: the JSON reader takes each invalid
    // sequence as U+FFFD, so no decoded copy of a large body is ever made.
    std::string body;
    // Set by the router once the request is routed: where a print says that its bytes are going
    // out, so that a stop that cuts it off can answer its page.
    PageUnderWay* page = nullptr;
};

}  // namespace tavrel
