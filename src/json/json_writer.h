#pragma once

#include <cstdint>
#include <ranges>
#include <string>
#include <string_view>

namespace tavrel {

// Writes one compact JSON object, member by member, in the order of the calls. Keys are the
// program's own words and go in unchanged; every text value goes through json_escape, so outside
// text cannot break out of its quotation marks.
class JsonObjectWriter {
  public:
    JsonObjectWriter& string(std::string_view key, std::string_view value);
    JsonObjectWriter& number(std::string_view key, std::uint64_t value);
    JsonObjectWriter& boolean(std::string_view key, bool value);
    JsonObjectWriter& null(std::string_view key);
    // `json` is already one complete JSON value (a nested object, a literal of the program).
    JsonObjectWriter& raw(std::string_view key, std::string_view json);

    // An array of texts, each escaped and quoted, joined by commas.
    template <std::ranges::input_range Texts>
    JsonObjectWriter& strings(std::string_view key, Texts&& texts) {
        begin_member(key);
        text_ += '[';
        bool first = true;
        for (const auto& value : texts) {
            if (!first)
                text_ += ',';
            first = false;
            append_string(std::string_view(value));
        }
        text_ += ']';
        return *this;
    }

    // The object's text, closed; the writer is empty afterwards.
    std::string finish();

  private:
    void begin_member(std::string_view key);
    void append_string(std::string_view value);

    std::string text_ = "{";
};

}  // namespace tavrel
