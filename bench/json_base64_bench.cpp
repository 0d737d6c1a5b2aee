// Reading a print job at the 4 MiB body limit: parse_json of the body and decode_base64 of its
// "dataBase64" text, each beside memcpy of the same bytes as the ceiling. Throughput is in bytes
// of input per second.

#include <benchmark/benchmark.h>

#include <cstring>
#include <string>
#include <vector>

#include "base64/base64.h"
#include "json/json_reader.h"

namespace {

constexpr std::size_t BODY_BYTES = 4 * 1024 * 1024;

// Base64 as mail-style encoders write it: 76 characters a line, CR LF between lines.
std::string wrapped_base64(std::size_t target_bytes, std::string_view line_break) {
    static constexpr char ALPHABET[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string text;
    text.reserve(target_bytes);
    std::uint32_t seed = 12345;
    std::size_t column = 0;
    while (text.size() + 4 + line_break.size() < target_bytes) {
        for (int i = 0; i < 4; ++i) {
            seed = seed * 1664525 + 1013904223;
            text.push_back(ALPHABET[seed >> 26]);
        }
        column += 4;
        if (column == 76) {
            text += line_break;
            column = 0;
        }
    }
    return text;
}

// The usual job: a printer, a document name and the data; the JSON text of the line break is
// the escaped form, as a browser's JSON.stringify writes it.
const std::string& print_body() {
    static const std::string body = [] {
        const std::string head =
            R"({"printer":{"osPrinterName":"EPSON TM-T20III Receipt"},"docName":"Receipt 1042",)"
            R"("dataBase64":")";
        return head + wrapped_base64(BODY_BYTES - head.size() - 2, "\\r\\n") + "\"}";
    }();
    return body;
}

const std::string& plain_print_body() {
    static const std::string body = [] {
        const std::string head =
            R"({"printer":{"ip":"192.168.1.50","port":9100},"docName":"Receipt 1042",)"
            R"("dataBase64":")";
        return head + wrapped_base64(BODY_BYTES - head.size() - 2, "") + "\"}";
    }();
    return body;
}

const std::string& base64_text() {
    static const std::string text = wrapped_base64(BODY_BYTES, "\r\n");
    return text;
}

void copy_bytes(benchmark::State& state, const std::string& input) {
    std::vector<char> out(input.size());
    for (auto _ : state) {
        std::memcpy(out.data(), input.data(), input.size());
        benchmark::DoNotOptimize(out.data());
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * input.size()));
}

void BM_memcpy_print_body(benchmark::State& state) {
    copy_bytes(state, print_body());
}

void BM_parse_json_print_body(benchmark::State& state) {
    const std::string& body = print_body();
    for (auto _ : state) {
        auto parsed = tavrel::parse_json(body);
        if (!parsed || parsed->get("dataBase64") == nullptr)
            state.SkipWithError("the body did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

// Without escapes in the data the string is copied as one run.
void BM_parse_json_print_body_unwrapped(benchmark::State& state) {
    const std::string& body = plain_print_body();
    for (auto _ : state) {
        auto parsed = tavrel::parse_json(body);
        if (!parsed)
            state.SkipWithError("the body did not parse");
        benchmark::DoNotOptimize(parsed);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_json_memory_bound_print_body(benchmark::State& state) {
    const std::string& body = print_body();
    for (auto _ : state)
        benchmark::DoNotOptimize(tavrel::json_memory_bound(body));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}

void BM_memcpy_base64(benchmark::State& state) {
    copy_bytes(state, base64_text());
}

void BM_decode_base64(benchmark::State& state) {
    const std::string& text = base64_text();
    for (auto _ : state) {
        auto bytes = tavrel::decode_base64(text);
        if (!bytes)
            state.SkipWithError("the text did not decode");
        benchmark::DoNotOptimize(bytes);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}

BENCHMARK(BM_memcpy_print_body)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_json_print_body)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_parse_json_print_body_unwrapped)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_json_memory_bound_print_body)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_memcpy_base64)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_decode_base64)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
