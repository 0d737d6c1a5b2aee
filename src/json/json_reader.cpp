#include "json/json_reader.h"

#include <algorithm>
#include <bit>
#include <charconv>
#include <cstring>
#include <new>
#include <vector>

#include "json/json_number.h"
#include "text/utf8.h"

namespace tavrel {

// String, Array and Object payloads are one heap block each: a count, then the bytes, elements
// or members. One allocation per payload keeps the tree small and the memory bound simple.
struct BlockHeader {
    std::size_t count;
};
static_assert(alignof(BlockHeader) >= alignof(JsonValue));
static_assert(alignof(BlockHeader) >= alignof(JsonMember));

namespace {

template <typename T>
T* block_items(void* block) {
    return reinterpret_cast<T*>(static_cast<BlockHeader*>(block) + 1);
}

std::size_t block_count(const void* block) {
    return block == nullptr ? 0 : static_cast<const BlockHeader*>(block)->count;
}

// Ends the lives of the items of an Array or Object block; the block itself stays.
template <typename T>
void destroy_items(void* block) {
    if (block == nullptr)
        return;
    T* items = block_items<T>(block);
    for (std::size_t i = 0, n = block_count(block); i < n; ++i)
        items[i].~T();
}

void* allocate_block(std::size_t item_bytes) {
    void* block = ::operator new(sizeof(BlockHeader) + item_bytes);
    static_cast<BlockHeader*>(block)->count = 0;
    return block;
}

}  // namespace

// Creates String, Array and Object values for the parser.
struct JsonBuilder {
    // A String with room for `capacity` bytes at `data`; its length is set by `finish_string`.
    static JsonValue string(std::size_t capacity, char*& data) {
        JsonValue value;
        value.kind_ = JsonKind::String;
        if (capacity > 0) {
            value.word_.payload = allocate_block(capacity);
            data = block_items<char>(value.word_.payload);
        } else {
            data = nullptr;
        }
        return value;
    }
    static void finish_string(JsonValue& value, std::size_t length) {
        if (value.word_.payload != nullptr)
            static_cast<BlockHeader*>(value.word_.payload)->count = length;
    }

    template <typename T>
    static JsonValue container(JsonKind kind, std::span<T> items) {
        JsonValue value;
        value.kind_ = kind;
        if (!items.empty()) {
            void* block = allocate_block(items.size() * sizeof(T));
            T* out = block_items<T>(block);
            for (std::size_t i = 0; i < items.size(); ++i)
                new (out + i) T(std::move(items[i]));
            static_cast<BlockHeader*>(block)->count = items.size();
            value.word_.payload = block;
        }
        return value;
    }
};

JsonValue::JsonValue(JsonValue&& other) noexcept : kind_(other.kind_), word_(other.word_) {
    other.kind_ = JsonKind::Null;
    other.word_.payload = nullptr;
}

JsonValue& JsonValue::operator=(JsonValue&& other) noexcept {
    if (this != &other) {
        release();
        kind_ = other.kind_;
        word_ = other.word_;
        other.kind_ = JsonKind::Null;
        other.word_.payload = nullptr;
    }
    return *this;
}

void JsonValue::release() noexcept {
    switch (kind_) {
        case JsonKind::String:
            break;
        case JsonKind::Array:
            destroy_items<JsonValue>(word_.payload);
            break;
        case JsonKind::Object:
            destroy_items<JsonMember>(word_.payload);
            break;
        default:
            return;
    }
    ::operator delete(word_.payload);
    kind_ = JsonKind::Null;
    word_.payload = nullptr;
}

JsonValue JsonValue::make_bool(bool value) {
    JsonValue v;
    v.kind_ = JsonKind::Bool;
    v.word_.flag = value;
    return v;
}

JsonValue JsonValue::make_number(double value) {
    JsonValue v;
    v.kind_ = JsonKind::Number;
    v.word_.number = value;
    return v;
}

std::string_view JsonValue::string() const {
    if (kind_ != JsonKind::String || word_.payload == nullptr)
        return {};
    return {block_items<char>(word_.payload), block_count(word_.payload)};
}

std::span<const JsonValue> JsonValue::elements() const {
    if (kind_ != JsonKind::Array || word_.payload == nullptr)
        return {};
    return {block_items<JsonValue>(word_.payload), block_count(word_.payload)};
}

std::span<const JsonMember> JsonValue::members() const {
    if (kind_ != JsonKind::Object || word_.payload == nullptr)
        return {};
    return {block_items<JsonMember>(word_.payload), block_count(word_.payload)};
}

const JsonValue* JsonValue::get(std::string_view key) const {
    for (const JsonMember& member : members()) {
        if (member.key == key)
            return &member.value;
    }
    return nullptr;
}

std::optional<std::string_view> JsonValue::as_string() const {
    if (kind_ != JsonKind::String)
        return std::nullopt;
    return string();
}

const JsonValue* json_get(const JsonValue* value, std::string_view key) {
    return value == nullptr ? nullptr : value->get(key);
}

std::optional<std::string_view> json_get_string(const JsonValue* value, std::string_view key) {
    const JsonValue* member = json_get(value, key);
    return member != nullptr ? member->as_string() : std::nullopt;
}

namespace {

constexpr std::uint64_t repeat_byte(std::uint8_t b) {
    return 0x0101010101010101ULL * b;
}

// High bit set in each byte of `word` that is zero; exact for the lowest such byte, which is all
// the callers look at.
constexpr std::uint64_t zero_bytes(std::uint64_t word) {
    return (word - repeat_byte(0x01)) & ~word & repeat_byte(0x80);
}

std::size_t first_flagged_byte(std::uint64_t mask) {
    if constexpr (std::endian::native == std::endian::little)
        return static_cast<std::size_t>(std::countr_zero(mask)) / 8;
    else
        return static_cast<std::size_t>(std::countl_zero(mask)) / 8;
}

// Offset of the first '"', '\\' or non-ASCII byte at or after `pos`, or text.size().
std::size_t find_string_special(std::string_view text, std::size_t pos) {
    const char* const data = text.data();
    const std::size_t size = text.size();
    while (size - pos >= 8) {
        std::uint64_t word;
        std::memcpy(&word, data + pos, 8);
        const std::uint64_t mask = (word & repeat_byte(0x80)) |
                                   zero_bytes(word ^ repeat_byte('"')) |
                                   zero_bytes(word ^ repeat_byte('\\'));
        if (mask != 0)
            return pos + first_flagged_byte(mask);
        pos += 8;
    }
    while (pos < size) {
        const auto c = static_cast<unsigned char>(data[pos]);
        if (c == '"' || c == '\\' || c >= 0x80)
            return pos;
        ++pos;
    }
    return size;
}

// Index in characters of the byte offset `offset`, counting each invalid UTF-8 sequence as one
// character the way the lossy decoding does.
std::size_t character_index(std::string_view text, std::size_t offset) {
    std::size_t count = 0;
    std::size_t pos = 0;
    while (pos < offset) {
        if (static_cast<unsigned char>(text[pos]) < 0x80) {
            ++pos;
        } else {
            next_code_point(text, pos);
        }
        ++count;
    }
    return count;
}

// Moves `pos` past the non-ASCII character there; gives how many bytes longer its lossy form is
// (an invalid sequence of one or two bytes becomes the three bytes of U+FFFD).
std::size_t replacement_growth(std::string_view text, std::size_t& pos) {
    const std::size_t start = pos;
    if (next_code_point(text, pos) != 0xFFFD)
        return 0;
    return 3 - std::min<std::size_t>(3, pos - start);
}

void append_character_at(std::string& out, std::string_view text, std::size_t offset) {
    append_utf8(out, next_code_point(text, offset));
}

enum class Fault : std::uint8_t {
    EndOfInput,
    UnexpectedCharacter,
    InvalidLiteral,
    InvalidNumber,
    Expected,
    ExpectedCommaOrBracket,
    ExpectedCommaOrBrace,
    UnterminatedString,
    UnterminatedEscape,
    InvalidEscape,
    TruncatedUnicodeEscape,
    InvalidHexDigit,
    LoneLowSurrogate,
    TrailingContent,
    TooDeep,
};

// Where and why the parse stopped; turned into text only after the parser's memory is released.
struct Failure {
    Fault fault = Fault::EndOfInput;
    std::size_t offset = 0;
    std::size_t end = 0;  // InvalidNumber: end of the run
    char expected = 0;    // Expected: the character; InvalidLiteral: first letter of the literal
    std::uint16_t unit = 0;
};

constexpr std::string_view literal_word(char first) {
    return first == 't' ? "true" : first == 'f' ? "false" : "null";
}

std::string describe(std::string_view text, const Failure& f) {
    const auto at = [&] { return std::to_string(character_index(text, f.offset)); };
    std::string message;
    switch (f.fault) {
        case Fault::EndOfInput:
            return "Unexpected end of input.";
        case Fault::UnexpectedCharacter:
            message = "Unexpected character '";
            append_character_at(message, text, f.offset);
            return message + "' at position " + at() + ".";
        case Fault::InvalidLiteral:
            return "Invalid literal at position " + at() + " (expected \"" +
                   std::string(literal_word(f.expected)) + "\").";
        case Fault::InvalidNumber:
            // Reserved once: the run may be as long as the whole body.
            message.reserve(f.end - f.offset + 32);
            message = "Invalid number \"";
            message.append(text.substr(f.offset, f.end - f.offset));
            message += "\".";
            return message;
        case Fault::Expected:
            return std::string("Expected '") + f.expected + "' at position " + at() + ".";
        case Fault::ExpectedCommaOrBracket:
            return "Expected ',' or ']' at position " + at() + ".";
        case Fault::ExpectedCommaOrBrace:
            return "Expected ',' or '}' at position " + at() + ".";
        case Fault::UnterminatedString:
            return "Unterminated string.";
        case Fault::UnterminatedEscape:
            return "Unterminated escape sequence.";
        case Fault::InvalidEscape:
            message = "Invalid escape '\\";
            append_character_at(message, text, f.offset);
            return message + "'.";
        case Fault::TruncatedUnicodeEscape:
            return "Truncated \\u escape.";
        case Fault::InvalidHexDigit:
            message = "Invalid hex digit '";
            append_character_at(message, text, f.offset);
            return message + "' in a \\u escape.";
        case Fault::LoneLowSurrogate: {
            char hex[8];
            const auto end = std::to_chars(hex, hex + sizeof hex, f.unit, 16).ptr;
            std::transform(hex, end, hex, [](char c) {
                return static_cast<char>(c >= 'a' && c <= 'f' ? c - 'a' + 'A' : c);
            });
            return "Invalid \\u escape " + std::string(hex, end) + ".";
        }
        case Fault::TrailingContent:
            return "Unexpected trailing content at position " + at() + ".";
        case Fault::TooDeep:
            return "Nesting deeper than " + std::to_string(MAX_JSON_DEPTH) +
                   " levels at position " + at() + ".";
    }
    return "Unexpected end of input.";
}

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

bool is_number_character(unsigned char c) {
    return (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.' || c == 'e' || c == 'E';
}

struct Frame {
    std::size_t first;  // index of this container's first pending element or member
    bool object;
};

class Parser {
  public:
    explicit Parser(std::string_view text) : text_(text) {}

    bool run(JsonValue& result);
    const Failure& failure() const { return failure_; }

  private:
    bool fail(Fault fault, std::size_t offset) {
        failure_.fault = fault;
        failure_.offset = offset;
        return false;
    }
    bool expected(char c, std::size_t offset) {
        failure_.expected = c;
        return fail(Fault::Expected, offset);
    }
    bool at(char c) const { return pos_ < text_.size() && text_[pos_] == c; }
    void skip_whitespace() {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            if (c != ' ' && c != '\n' && c != '\r' && c != '\t')
                return;
            ++pos_;
        }
    }

    bool read_literal(JsonValue& out);
    bool read_number(JsonValue& out);
    bool read_string_value(JsonValue& out);
    bool read_key(std::string& key);
    bool read_member_key();
    // The content of the string whose opening quote is at pos_, as its span of raw bytes when
    // it needs no decoding; otherwise the room its decoded form needs at most.
    struct StringScan {
        std::size_t end;  // offset of the closing quote, or the text size
        bool plain;
        std::size_t capacity;
    };
    StringScan scan_string() const;
    bool decode_string(char* out, std::size_t& length);
    bool read_hex_unit(std::uint16_t& unit);

    std::string_view text_;
    std::size_t pos_ = 0;
    Failure failure_;
    std::vector<Frame> frames_;
    std::vector<JsonValue> elements_;  // pending elements of every open array
    std::vector<JsonMember> members_;  // pending members of every open object
};

bool Parser::run(JsonValue& result) {
    JsonValue value;
    for (;;) {
        skip_whitespace();
        if (pos_ == text_.size())
            return fail(Fault::EndOfInput, pos_);
        const char c = text_[pos_];
        bool complete = true;
        if (c == '[' || c == '{') {
            if (frames_.size() == MAX_JSON_DEPTH)
                return fail(Fault::TooDeep, pos_);
            const bool object = c == '{';
            ++pos_;
            skip_whitespace();
            if (at(object ? '}' : ']')) {
                ++pos_;
                value = object ? JsonBuilder::container<JsonMember>(JsonKind::Object, {})
                               : JsonBuilder::container<JsonValue>(JsonKind::Array, {});
            } else {
                frames_.push_back({object ? members_.size() : elements_.size(), object});
                if (object && !read_member_key())
                    return false;
                complete = false;
            }
        } else if (c == '"') {
            if (!read_string_value(value))
                return false;
        } else if (c == '-' || (c >= '0' && c <= '9')) {
            if (!read_number(value))
                return false;
        } else if (c == 't' || c == 'f' || c == 'n') {
            if (!read_literal(value))
                return false;
        } else {
            return fail(Fault::UnexpectedCharacter, pos_);
        }

        // Hand the finished value to its container, closing every container that ends here.
        while (complete) {
            if (frames_.empty()) {
                skip_whitespace();
                if (pos_ != text_.size())
                    return fail(Fault::TrailingContent, pos_);
                result = std::move(value);
                return true;
            }
            const Frame frame = frames_.back();
            skip_whitespace();
            const bool separator = at(',');
            if (!separator && !at(frame.object ? '}' : ']')) {
                return fail(
                    frame.object ? Fault::ExpectedCommaOrBrace : Fault::ExpectedCommaOrBracket,
                    pos_);
            }
            // Stored only once its ',' or closing bracket is seen, as json_memory_bound counts.
            if (frame.object) {
                members_.back().value = std::move(value);
            } else {
                elements_.push_back(std::move(value));
            }
            ++pos_;
            if (separator) {
                if (frame.object && !read_member_key())
                    return false;
                complete = false;
            } else {
                if (frame.object) {
                    value = JsonBuilder::container(JsonKind::Object,
                                                   std::span(members_).subspan(frame.first));
                    members_.erase(members_.begin() + static_cast<std::ptrdiff_t>(frame.first),
                                   members_.end());
                } else {
                    value = JsonBuilder::container(JsonKind::Array,
                                                   std::span(elements_).subspan(frame.first));
                    elements_.erase(elements_.begin() + static_cast<std::ptrdiff_t>(frame.first),
                                    elements_.end());
                }
                frames_.pop_back();
            }
        }
    }
}

bool Parser::read_literal(JsonValue& out) {
    const char first = text_[pos_];
    for (const char letter : literal_word(first)) {
        if (!at(letter)) {
            failure_.expected = first;
            return fail(Fault::InvalidLiteral, pos_);
        }
        ++pos_;
    }
    out = first == 'n' ? JsonValue() : JsonValue::make_bool(first == 't');
    return true;
}

bool Parser::read_number(JsonValue& out) {
    const std::size_t start = pos_;
    if (at('-'))
        ++pos_;
    while (pos_ < text_.size() && is_number_character(static_cast<unsigned char>(text_[pos_])))
        ++pos_;
    const auto number = json_number_value(text_.substr(start, pos_ - start));
    if (!number) {
        failure_.end = pos_;
        return fail(Fault::InvalidNumber, start);
    }
    out = JsonValue::make_number(*number);
    return true;
}

Parser::StringScan Parser::scan_string() const {
    StringScan scan{text_.size(), true, 0};
    std::size_t growth = 0;
    std::size_t p = pos_ + 1;
    for (;;) {
        p = find_string_special(text_, p);
        if (p == text_.size())
            break;
        const char c = text_[p];
        if (c == '"') {
            scan.end = p;
            break;
        }
        scan.plain = false;
        if (c == '\\') {
            p = std::min(p + 2, text_.size());
        } else {
            growth += replacement_growth(text_, p);
        }
    }
    // Escapes only ever shrink; an invalid sequence may grow into the three bytes of U+FFFD.
    scan.capacity = (scan.end - pos_ - 1) + growth;
    return scan;
}

bool Parser::read_string_value(JsonValue& out) {
    const StringScan scan = scan_string();
    if (scan.plain) {
        if (scan.end == text_.size())
            return fail(Fault::UnterminatedString, scan.end);
        const std::size_t length = scan.end - pos_ - 1;
        char* data = nullptr;
        out = JsonBuilder::string(length, data);
        if (length > 0)
            std::memcpy(data, text_.data() + pos_ + 1, length);
        JsonBuilder::finish_string(out, length);
        pos_ = scan.end + 1;
        return true;
    }
    char* data = nullptr;
    JsonValue value = JsonBuilder::string(scan.capacity, data);
    ++pos_;
    std::size_t length = 0;
    if (!decode_string(data, length))
        return false;
    JsonBuilder::finish_string(value, length);
    out = std::move(value);
    return true;
}

bool Parser::read_key(std::string& key) {
    const StringScan scan = scan_string();
    if (scan.plain) {
        if (scan.end == text_.size())
            return fail(Fault::UnterminatedString, scan.end);
        key.assign(text_.substr(pos_ + 1, scan.end - pos_ - 1));
        pos_ = scan.end + 1;
        return true;
    }
    key.resize(scan.capacity);
    ++pos_;
    std::size_t length = 0;
    if (!decode_string(key.data(), length))
        return false;
    key.resize(length);
    return true;
}

bool Parser::read_member_key() {
    skip_whitespace();
    if (!at('"'))
        return expected('"', pos_);
    std::string key;
    if (!read_key(key))
        return false;
    skip_whitespace();
    if (!at(':'))
        return expected(':', pos_);
    ++pos_;
    members_.push_back({std::move(key), JsonValue()});
    return true;
}

bool Parser::read_hex_unit(std::uint16_t& unit) {
    unit = 0;
    for (int i = 0; i < 4; ++i) {
        if (pos_ == text_.size())
            return fail(Fault::TruncatedUnicodeEscape, pos_);
        const int digit = hex_value(static_cast<unsigned char>(text_[pos_]));
        if (digit < 0)
            return fail(Fault::InvalidHexDigit, pos_);
        unit = static_cast<std::uint16_t>(unit * 16 + digit);
        ++pos_;
    }
    return true;
}

// Decodes from pos_ (just after the opening quote) through the closing quote into `out`, which
// has the room scan_string() reported.
bool Parser::decode_string(char* out, std::size_t& length) {
    char* o = out;
    for (;;) {
        const std::size_t special = find_string_special(text_, pos_);
        if (special > pos_) {
            std::memcpy(o, text_.data() + pos_, special - pos_);
            o += special - pos_;
            pos_ = special;
        }
        if (pos_ == text_.size())
            return fail(Fault::UnterminatedString, pos_);
        const char c = text_[pos_];
        if (c == '"') {
            ++pos_;
            length = static_cast<std::size_t>(o - out);
            return true;
        }
        if (c != '\\') {
            const std::size_t start = pos_;
            if (next_code_point(text_, pos_) == 0xFFFD) {
                o = write_utf8(o, 0xFFFD);
            } else {
                std::memcpy(o, text_.data() + start, pos_ - start);
                o += pos_ - start;
            }
            continue;
        }
        ++pos_;
        if (pos_ == text_.size())
            return fail(Fault::UnterminatedEscape, pos_);
        const char e = text_[pos_++];
        switch (e) {
            case '"':
            case '\\':
            case '/':
                *o++ = e;
                continue;
            case 'b':
                *o++ = '\b';
                continue;
            case 'f':
                *o++ = '\f';
                continue;
            case 'n':
                *o++ = '\n';
                continue;
            case 'r':
                *o++ = '\r';
                continue;
            case 't':
                *o++ = '\t';
                continue;
            case 'u':
                break;
            default:
                return fail(Fault::InvalidEscape, pos_ - 1);
        }
        std::uint16_t unit = 0;
        if (!read_hex_unit(unit))
            return false;
        if (unit >= 0xDC00 && unit <= 0xDFFF) {
            failure_.unit = unit;
            return fail(Fault::LoneLowSurrogate, pos_);
        }
        if (unit < 0xD800 || unit > 0xDBFF) {
            o = write_utf8(o, unit);
            continue;
        }
        if (!at('\\')) {
            o = write_utf8(o, 0xFFFD);
            continue;
        }
        ++pos_;
        if (!at('u'))
            return expected('u', pos_);
        ++pos_;
        std::uint16_t low = 0;
        if (!read_hex_unit(low))
            return false;
        if (low >= 0xDC00 && low <= 0xDFFF) {
            o = write_utf8(o, 0x10000 + ((char32_t{unit} - 0xD800) << 10) + (low - 0xDC00));
        } else {
            o = write_utf8(o, 0xFFFD);
        }
    }
}

}  // namespace

std::expected<JsonValue, std::string> parse_json(std::string_view text) {
    Failure failure;
    {
        Parser parser(text);
        JsonValue result;
        if (parser.run(result))
            return result;
        failure = parser.failure();
    }
    // The parser's memory is gone before the message is built, so the two never add up.
    return std::unexpected(describe(text, failure));
}

namespace {

// Whether any of the eight bytes at `bytes` is one that json_memory_bound counts: non-ASCII or
// one of , : " [ ] { } (OR-ing 0x20 folds '[' into '{' and ']' into '}').
bool has_counted_byte(const char* bytes) {
    std::uint64_t word;
    std::memcpy(&word, bytes, 8);
    const std::uint64_t folded = word | repeat_byte(0x20);
    return ((word & repeat_byte(0x80)) | zero_bytes(word ^ repeat_byte(',')) |
            zero_bytes(word ^ repeat_byte(':')) | zero_bytes(word ^ repeat_byte('"')) |
            zero_bytes(folded ^ repeat_byte('{')) | zero_bytes(folded ^ repeat_byte('}'))) != 0;
}

}  // namespace

std::size_t json_memory_bound(std::string_view text) {
    std::size_t commas = 0, colons = 0, quotes = 0, growth = 0;
    std::size_t opened[2] = {0, 0}, closed[2] = {0, 0};  // arrays, objects
    for (std::size_t pos = 0; pos < text.size();) {
        if (text.size() - pos >= 8 && !has_counted_byte(text.data() + pos)) {
            pos += 8;
            continue;
        }
        const char c = text[pos];
        if (static_cast<unsigned char>(c) >= 0x80) {
            growth += replacement_growth(text, pos);
            continue;
        }
        commas += c == ',';
        colons += c == ':';
        quotes += c == '"';
        opened[0] += c == '[';
        opened[1] += c == '{';
        closed[0] += c == ']';
        closed[1] += c == '}';
        ++pos;
    }
    // An element is stored when the ',' or ']' after it is read, and it started after a '[' or
    // a ','; a member is stored when its ':' is read, and its key started after a '{' or a ','.
    // A container's block is made at its closing bracket. Pending elements and members sit in
    // growable stacks: while one grows, up to three times its contents are in use.
    const std::size_t elements = commas + std::min(opened[0], closed[0]);
    const std::size_t members = std::min(colons, commas + opened[1]);
    const std::size_t blocks = std::min(opened[0], closed[0]) + std::min(opened[1], closed[1]);
    const std::size_t strings = (quotes + 1) / 2;
    const std::size_t frames = std::min(opened[0] + opened[1], MAX_JSON_DEPTH);

    std::size_t bound = 0;
    bound += text.size() + growth;                    // decoded string bytes at most
    bound += strings * (sizeof(BlockHeader) + 1);     // a string's block header or a key's NUL
    bound += blocks * sizeof(BlockHeader);            // array and object block headers
    bound += elements * sizeof(JsonValue) * (1 + 3);  // in the tree + pending
    bound += members * sizeof(JsonMember) * (1 + 3);  // in the tree + pending
    bound += frames * sizeof(Frame) * 3;              // open containers
    // The error message, made after all of the above is released: at most a number run of the
    // whole text and a few words.
    return std::max(bound, text.size() + 128);
}

}  // namespace tavrel
