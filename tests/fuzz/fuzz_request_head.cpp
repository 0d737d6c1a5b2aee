// Feeds arbitrary bytes, followed by the end of the stream, to the request head parser three
// ways: whole, cut in two halves, and one byte at a time. Besides crashes and sanitizer findings,
// a difference between the three results is a finding: how the bytes arrive must not matter.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>

#include "http/request_head.h"

namespace {

// The result as one text, so that the three ways compare at once.
std::string outcome(std::string_view bytes, std::size_t slice_bytes) {
    tavrel::RequestHeadParser parser;
    std::size_t at = 0;
    while (at < bytes.size()) {
        const std::string_view slice = bytes.substr(at, slice_bytes);
        auto progress = parser.feed(slice);
        if (!progress)
            return "error " + progress.error();
        if (progress->used > slice.size() ||
            (!progress->complete && progress->used != slice.size()))
            std::abort();
        at += progress->used;
        if (progress->complete)
            break;
    }
    if (auto ended = parser.end_of_stream(); !ended)
        return "error " + ended.error();
    const tavrel::RequestHead& head = parser.head();
    const tavrel::Request& r = head.request;
    if (r.method.empty() || r.path.empty() || !r.body.empty())
        std::abort();
    const auto optional = [](const std::optional<std::string>& text) {
        return text ? "[" + *text + "]" : std::string("none");
    };
    return "head " + r.method + " " + r.path + " " + optional(r.origin) + " " + optional(r.token) +
           " " + optional(r.host) + " " + std::to_string(head.content_length) + " used " +
           std::to_string(at);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    const std::string whole = outcome(bytes, bytes.size() + 1);
    if (outcome(bytes, bytes.size() / 2 + 1) != whole || outcome(bytes, 1) != whole)
        std::abort();
    return 0;
}
