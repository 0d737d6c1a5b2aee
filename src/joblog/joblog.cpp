#include "joblog/joblog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "agent_constants.h"
#include "platform/console.h"
#include "platform/files.h"
#include "text/excerpt.h"
#include "text/utf8.h"

namespace tavrel {
namespace {

struct JobLogSettings {
    std::mutex path_mutex;  // guards `path` only, never held during file work
    std::optional<std::string> path;
    std::atomic<std::uint64_t> max_bytes{DEFAULT_LOG_MAX_BYTES};
    std::atomic<bool> quiet{false};
    // Serialises size check, rotation and append, so two lines never both rotate the file.
    std::mutex file_mutex;
};

JobLogSettings& settings() {
    static JobLogSettings instance;
    return instance;
}

void append_to_log_file(const std::string& path, std::string_view line) {
    auto& s = settings();
    const std::lock_guard lock(s.file_mutex);
    const auto size = platform::file_size(path);
    if (size && *size >= s.max_bytes.load()) {
        platform::rename_replacing(path, rotated_log_path(path));
    }
    platform::append_to_file(path, line);
}

}  // namespace

std::string format_log_line(const platform::LocalTime& t, std::string_view message) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d] ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string line(stamp);
    line.append(message);
    return line;
}

namespace {

// Characters that a viewer may show as a line break (U+2028, U+2029) or that reorder what follows
// them (the bidirectional marks, embeddings, overrides and isolates): U+200E, U+200F, U+202A to
// U+202E, U+2066 to U+2069. All are three UTF-8 bytes starting with E2.
bool is_format_control(char32_t code_point) {
    return code_point == 0x200E || code_point == 0x200F || code_point == 0x2028 ||
           code_point == 0x2029 || (code_point >= 0x202A && code_point <= 0x202E) ||
           (code_point >= 0x2066 && code_point <= 0x2069);
}

}  // namespace

std::string log_escape(std::string_view text) {
    static constexpr char HEX[] = "0123456789abcdef";
    const auto append_u = [](std::string& out, char32_t code_point) {
        out += "\\u";
        for (int shift = 12; shift >= 0; shift -= 4)
            out += HEX[(code_point >> shift) & 0xF];
    };
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c == '\n') {
            out += "\\n";
        } else if (c == '\r') {
            out += "\\r";
        } else if (c == '\t') {
            out += "\\t";
        } else if (is_control_byte(c)) {
            out += "\\x";
            out += HEX[c >> 4];
            out += HEX[c & 0xF];
        } else if (c == 0xC2 || c == 0xE2) {
            // C1 controls (C2 80 to C2 9F) and the format controls above.
            std::size_t next = i;
            const char32_t code_point = next_code_point(text, next);
            if ((code_point >= 0x80 && code_point <= 0x9F) || is_format_control(code_point)) {
                append_u(out, code_point);
                i = next;
                continue;
            }
            out += static_cast<char>(c);
        } else {
            out += static_cast<char>(c);
        }
        ++i;
    }
    return out;
}

std::string log_excerpt(std::string_view text) {
    return log_escape(excerpt(text));
}

std::string rotated_log_path(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    const auto name_start = separator == std::string::npos ? 0 : separator + 1;
    const auto dot = path.rfind('.');
    if (dot != std::string::npos && dot > name_start) {
        return path.substr(0, dot) + ".log.1";
    }
    return path + ".log.1";
}

void log_line(std::string_view message) {
    std::string line = format_log_line(platform::local_time_now(), message);
    line.push_back('\n');
    auto& s = settings();
    if (!s.quiet.load()) {
        platform::write_stdout(line);
    }
    const auto path = current_log_file();
    if (path) {
        append_to_log_file(*path, line);
    }
}

void configure_job_log(const std::optional<std::string>& path, std::uint64_t max_bytes) {
    auto& s = settings();
    s.max_bytes.store(max_bytes == 0 ? DEFAULT_LOG_MAX_BYTES : max_bytes);
    if (path) {
        platform::create_parent_folders(*path);
    }
    const std::lock_guard lock(s.path_mutex);
    s.path = path;
}

std::optional<std::string> current_log_file() {
    auto& s = settings();
    const std::lock_guard lock(s.path_mutex);
    return s.path;
}

void set_log_quiet() {
    settings().quiet.store(true);
}

}  // namespace tavrel
