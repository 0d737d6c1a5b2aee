#include "json/json_writer.h"

#include <utility>

#include "json/json_text.h"

namespace tavrel {

void JsonObjectWriter::begin_member(std::string_view key) {
    if (text_.size() > 1)
        text_ += ',';
    text_ += '"';
    text_ += key;
    text_ += "\":";
}

void JsonObjectWriter::append_string(std::string_view value) {
    text_ += '"';
    text_ += json_escape(value);
    text_ += '"';
}

JsonObjectWriter& JsonObjectWriter::string(std::string_view key, std::string_view value) {
    begin_member(key);
    append_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::number(std::string_view key, std::uint64_t value) {
    begin_member(key);
    text_ += std::to_string(value);
    return *this;
}

JsonObjectWriter& JsonObjectWriter::boolean(std::string_view key, bool value) {
    return raw(key, value ? "true" : "false");
}

JsonObjectWriter& JsonObjectWriter::null(std::string_view key) {
    return raw(key, "null");
}

JsonObjectWriter& JsonObjectWriter::raw(std::string_view key, std::string_view json) {
    begin_member(key);
    text_ += json;
    return *this;
}

std::string JsonObjectWriter::finish() {
    text_ += '}';
    std::string text = std::move(text_);
    text_.assign(1, '{');
    return text;
}

}  // namespace tavrel
