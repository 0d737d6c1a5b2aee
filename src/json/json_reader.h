#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace tavrel {

enum class JsonKind : std::uint8_t { Null, Bool, Number, String, Array, Object };

struct JsonMember;

// One parsed JSON value. It owns everything below it. Kept at 16 bytes (a kind and one word)
// because a 4 MiB body can hold two million numbers.
class JsonValue {
  public:
    JsonValue() = default;
    JsonValue(JsonValue&& other) noexcept;
    JsonValue& operator=(JsonValue&& other) noexcept;
    JsonValue(const JsonValue&) = delete;
    JsonValue& operator=(const JsonValue&) = delete;
    ~JsonValue() { release(); }

    static JsonValue make_bool(bool value);
    static JsonValue make_number(double value);

    JsonKind kind() const { return kind_; }
    bool boolean() const { return kind_ == JsonKind::Bool && word_.flag; }
    double number() const { return kind_ == JsonKind::Number ? word_.number : 0.0; }
    std::string_view string() const;
    std::span<const JsonValue> elements() const;
    std::span<const JsonMember> members() const;

    // The first member with this key (byte for byte, unescaped); nullptr when absent or when
    // this is not an Object.
    const JsonValue* get(std::string_view key) const;
    // The text of a String; nullopt for every other kind.
    std::optional<std::string_view> as_string() const;

  private:
    friend struct JsonBuilder;

    void release() noexcept;

    JsonKind kind_ = JsonKind::Null;
    union Word {
        bool flag;
        double number;
        void* payload;  // String, Array, Object: a counted block, nullptr when empty
    } word_{.payload = nullptr};
};

struct JsonMember {
    std::string key;
    JsonValue value;
};

inline constexpr std::size_t MAX_JSON_DEPTH = 512;

// Parses one complete JSON text (raw bytes; an invalid UTF-8 sequence reads as U+FFFD).
std::expected<JsonValue, std::string> parse_json(std::string_view text);

// An upper bound of the heap bytes parse_json(text) has allocated at any moment of the call
// (tree, working stacks and the error message), from one counting pass over `text`.
std::size_t json_memory_bound(std::string_view text);

// `get` that also accepts an absent value.
const JsonValue* json_get(const JsonValue* value, std::string_view key);
// The text of that member when it is a String; nullopt when absent or of another kind.
std::optional<std::string_view> json_get_string(const JsonValue* value, std::string_view key);

}  // namespace tavrel
