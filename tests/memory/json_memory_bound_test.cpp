// Measures what parse_json really allocates, through a replaced global operator new, and holds
// json_memory_bound to it. A separate program, because the replacement counts every allocation.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <new>
#include <string>

#include "json/json_reader.h"

namespace {

// Every block carries its size in front, so deletes without a size are counted too.
constexpr std::size_t HEADER = alignof(std::max_align_t);
std::size_t live_bytes = 0;
std::size_t peak_bytes = 0;

void* counted_allocate(std::size_t size) {
    void* block = std::malloc(size + HEADER);
    if (block == nullptr)
        throw std::bad_alloc();
    *static_cast<std::size_t*>(block) = size;
    live_bytes += size;
    peak_bytes = std::max(peak_bytes, live_bytes);
    return static_cast<char*>(block) + HEADER;
}

void counted_release(void* pointer) noexcept {
    if (pointer == nullptr)
        return;
    void* block = static_cast<char*>(pointer) - HEADER;
    live_bytes -= *static_cast<std::size_t*>(block);
    std::free(block);
}

}  // namespace

void* operator new(std::size_t size) {
    return counted_allocate(size);
}
void* operator new[](std::size_t size) {
    return counted_allocate(size);
}
void operator delete(void* pointer) noexcept {
    counted_release(pointer);
}
void operator delete[](void* pointer) noexcept {
    counted_release(pointer);
}
void operator delete(void* pointer, std::size_t) noexcept {
    counted_release(pointer);
}
void operator delete[](void* pointer, std::size_t) noexcept {
    counted_release(pointer);
}

namespace tavrel {
namespace {

struct Measurement {
    std::size_t peak;  // the most the call held at once
    std::size_t tree;  // what the result still holds
};

Measurement measure_parse(const std::string& text) {
    const std::size_t before = live_bytes;
    peak_bytes = live_bytes;
    auto parsed = parse_json(text);
    const Measurement m{peak_bytes - before, live_bytes - before};
    return m;
}

std::string repeated(std::string_view piece, std::size_t count) {
    std::string text;
    text.reserve(piece.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        text += piece;
    return text;
}

std::string print_body(std::size_t data_bytes) {
    std::string data;
    data.reserve(data_bytes);
    for (std::size_t i = 0; data.size() < data_bytes; ++i) {
        data.push_back(
            "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/"[i * 7 % 64]);
        if (i % 76 == 75)
            data += "\\r\\n";
    }
    return R"({"printer":{"osPrinterName":"EPSON TM-T20III Receipt"},"docName":"Receipt 1042",)"
           R"("dataBase64":")" +
           data + "\"}";
}

constexpr std::size_t FOUR_MIB = 4 * 1024 * 1024;

struct BodyCase {
    const char* name;
    std::string text;
};

TEST(JsonMemoryBound, NeverBelowWhatTheParseAllocates) {
    const BodyCase cases[] = {
        {"empty", ""},
        {"small object", R"({"a":1,"b":[true,false,null],"c":{"d":"e"}})"},
        {"4 MiB of zeros", "[" + repeated("0,", FOUR_MIB / 2 - 1) + "0]"},
        {"print data as numbers", "{\"data\":[" + repeated("27,64,255,", FOUR_MIB / 10) + "0]}"},
        {"nested arrays of one number",
         repeated("[[[1],[2]],", 100000) + "0" + repeated("]", 100000)},
        {"strings with escapes",
         "[" + repeated(R"("a\n\u00e9\uD83D\uDE00\"\\",)", 50000) + "\"\"]"},
        {"short strings", "[" + repeated(R"("",)", FOUR_MIB / 3) + "\"\"]"},
        {"invalid UTF-8 in strings", "[\"" + repeated("\xFF", FOUR_MIB) + "\"]"},
        {"valid UTF-8 in strings", "[\"" + repeated("\xE2\x82\xAC", FOUR_MIB / 3) + "\"]"},
        {"long keys",
         "{" + repeated(R"("a key longer than sixteen bytes":{},)", 100000) + R"("k":0})"},
        {"escaped long keys",
         "{" + repeated(R"("\u0041 key longer than sixteen":1,)", 100000) + R"("k":0})"},
        {"short keys", "{" + repeated(R"("":1,)", FOUR_MIB / 5) + R"("k":0})"},
        {"nested objects", repeated("{\"k\":", 512) + "1" + repeated("}", 512)},
        {"the print body", print_body(FOUR_MIB - 200)},
        // Failures: everything built so far is released, then the message is made.
        {"long invalid number", "[" + repeated("1.", FOUR_MIB / 2) + "]"},
        {"open brackets", std::string(FOUR_MIB, '[')},
        {"unterminated long string", "[1,2,\"" + repeated("\xFF", FOUR_MIB)},
        {"error deep inside", "[" + repeated(R"({"k":[1,2,"xyzxyzxyzxyzxyzxyz"]},)", 50000) + "x]"},
    };
    for (const auto& c : cases) {
        const Measurement m = measure_parse(c.text);
        const std::size_t bound = json_memory_bound(c.text);
        EXPECT_GE(bound, m.peak) << c.name;
        EXPECT_GE(m.peak, m.tree) << c.name;
        RecordProperty(c.name, std::to_string(m.peak) + " of " + std::to_string(bound));
    }
}

TEST(JsonMemoryBound, StaysCloseForTheUsualPrintBody) {
    const std::string body = print_body(FOUR_MIB - 200);
    const Measurement m = measure_parse(body);
    // The decoded data string alone is most of the body, so the count is real.
    EXPECT_GE(m.tree, FOUR_MIB * 9 / 10);
    EXPECT_LT(json_memory_bound(body), 2 * body.size());
}

}  // namespace
}  // namespace tavrel
