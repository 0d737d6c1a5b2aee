// Parses arbitrary bytes and checks what must hold for any input: messages and texts are valid
// UTF-8, nesting stays within the limit, the tree fits the memory bound, a number array has one
// element per separator, and writing the tree out as JSON and reading it back gives the same tree.
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>

#include "json/json_reader.h"
#include "text/utf8.h"

namespace {

using tavrel::JsonKind;
using tavrel::JsonValue;

void require(bool condition) {
    if (!condition)
        std::abort();
}

void write_string(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        if (c == '"' || c == '\\')
            out.push_back('\\');
        out.push_back(c);  // raw control characters are read back as they are
    }
    out.push_back('"');
}

// Writes the tree as JSON; infinities as numbers that overflow back to them.
void write_json(std::string& out, const JsonValue& value) {
    switch (value.kind()) {
        case JsonKind::Null:
            out += "null";
            break;
        case JsonKind::Bool:
            out += value.boolean() ? "true" : "false";
            break;
        case JsonKind::Number: {
            const double number = value.number();
            if (std::isinf(number)) {
                out += number < 0 ? "-1e999" : "1e999";
            } else {
                char buffer[64];
                const auto end = std::to_chars(buffer, buffer + sizeof buffer, number).ptr;
                out.append(buffer, end);
            }
            break;
        }
        case JsonKind::String:
            write_string(out, value.string());
            break;
        case JsonKind::Array: {
            out.push_back('[');
            bool first = true;
            for (const JsonValue& element : value.elements()) {
                if (!first)
                    out.push_back(',');
                first = false;
                write_json(out, element);
            }
            out.push_back(']');
            break;
        }
        case JsonKind::Object: {
            out.push_back('{');
            bool first = true;
            for (const auto& member : value.members()) {
                if (!first)
                    out.push_back(',');
                first = false;
                write_string(out, member.key);
                out.push_back(':');
                write_json(out, member.value);
            }
            out.push_back('}');
            break;
        }
    }
}

bool same_tree(const JsonValue& a, const JsonValue& b) {
    if (a.kind() != b.kind())
        return false;
    switch (a.kind()) {
        case JsonKind::Null:
            return true;
        case JsonKind::Bool:
            return a.boolean() == b.boolean();
        case JsonKind::Number: {
            const double x = a.number(), y = b.number();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case JsonKind::String:
            return a.string() == b.string();
        case JsonKind::Array: {
            const auto xs = a.elements(), ys = b.elements();
            if (xs.size() != ys.size())
                return false;
            for (std::size_t i = 0; i < xs.size(); ++i) {
                if (!same_tree(xs[i], ys[i]))
                    return false;
            }
            return true;
        }
        case JsonKind::Object: {
            const auto xs = a.members(), ys = b.members();
            if (xs.size() != ys.size())
                return false;
            for (std::size_t i = 0; i < xs.size(); ++i) {
                if (xs[i].key != ys[i].key || !same_tree(xs[i].value, ys[i].value))
                    return false;
            }
            return true;
        }
    }
    return false;
}

struct Census {
    std::size_t depth = 0;
    std::size_t values = 0;
    std::size_t string_bytes = 0;
};

void take_census(const JsonValue& value, std::size_t depth, Census& census) {
    ++census.values;
    if (value.kind() == JsonKind::Array || value.kind() == JsonKind::Object)
        census.depth = std::max(census.depth, depth + 1);
    if (value.kind() == JsonKind::String) {
        require(tavrel::is_valid_utf8(value.string()));
        census.string_bytes += value.string().size();
    }
    for (const JsonValue& element : value.elements())
        take_census(element, depth + 1, census);
    for (const auto& member : value.members()) {
        require(tavrel::is_valid_utf8(member.key));
        census.string_bytes += member.key.size();
        take_census(member.value, depth + 1, census);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const auto parsed = tavrel::parse_json(text);
    if (!parsed) {
        require(!parsed.error().empty() && tavrel::is_valid_utf8(parsed.error()));
        return 0;
    }
    Census census;
    take_census(*parsed, 0, census);
    require(census.depth <= tavrel::MAX_JSON_DEPTH);
    require(census.string_bytes + census.values * sizeof(JsonValue) <=
            tavrel::json_memory_bound(text) + sizeof(JsonValue));

    if (parsed->kind() == JsonKind::Array && !parsed->elements().empty()) {
        bool numbers_only = true;
        for (const JsonValue& element : parsed->elements())
            numbers_only = numbers_only && element.kind() == JsonKind::Number;
        if (numbers_only) {
            std::size_t commas = 0;
            for (const char c : text)
                commas += c == ',';
            require(parsed->elements().size() == commas + 1);
        }
    }

    std::string written;
    write_json(written, *parsed);
    const auto reread = tavrel::parse_json(written);
    require(reread.has_value() && same_tree(*parsed, *reread));
    return 0;
}
