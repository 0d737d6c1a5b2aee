#include "joblog/joblog.h"

#include <atomic>
#include <cstdio>
#include <mutex>

#include "agent_constants.h"
#include "platform/console.h"
#include "platform/files.h"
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

std::string log_escape(std::string_view text) {
    // C1 controls are encoded as C2 80 to C2 9F.
    const auto is_c1_at = [&](std::size_t i) {
        return static_cast<unsigned char>(text[i]) == 0xC2 && i + 1 < text.size() &&
               static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(text[i + 1]) <= 0x9F;
    };
    std::string out;
    out.reserve(text.size());
    static constexpr char HEX[] = "0123456789abcdef";
    for (std::size_t i = 0; i < text.size(); ++i) {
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
        } else if (is_c1_at(i)) {
            const auto code = static_cast<unsigned char>(text[++i]);
            out += "\\u00";
            out += HEX[code >> 4];
            out += HEX[code & 0xF];
        } else {
            out += static_cast<char>(c);
        }
    }
    return out;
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
