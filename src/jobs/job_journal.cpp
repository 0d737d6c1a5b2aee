#include "jobs/job_journal.h"

#include <charconv>

#include "jobs/job_id.h"
#include "platform/environment.h"

namespace tavrel {
namespace {

constexpr char HEX[] = "0123456789abcdef";

std::uint32_t fnv1a(std::string_view text) {
    std::uint32_t hash = 2166136261u;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

std::string hex8(std::uint32_t value) {
    std::string text(8, '0');
    for (int i = 7; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = HEX[value & 0xF];
    return text;
}

void append_origin(std::string& out, const std::optional<std::string>& origin) {
    if (!origin) {
        out += '-';
        return;
    }
    out += '+';
    for (const char c : *origin) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte < '!' || byte > '~' || byte == '%') {
            out += '%';
            out += HEX[byte >> 4];
            out += HEX[byte & 0xF];
        } else {
            out += c;
        }
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

std::optional<std::optional<std::string>> parse_origin(std::string_view field) {
    if (field == "-")
        return std::optional<std::string>();
    if (field.empty() || field.front() != '+')
        return std::nullopt;
    std::string origin;
    for (std::size_t i = 1; i < field.size(); ++i) {
        if (field[i] != '%') {
            origin += field[i];
            continue;
        }
        if (i + 2 >= field.size())
            return std::nullopt;
        const int high = hex_digit(field[i + 1]);
        const int low = hex_digit(field[i + 2]);
        if (high < 0 || low < 0)
            return std::nullopt;
        origin += static_cast<char>(high * 16 + low);
        i += 2;
    }
    return std::optional<std::string>(std::move(origin));
}

template <typename Number>
std::optional<Number> parse_number(std::string_view text) {
    Number value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc() || end != text.data() + text.size() || text.empty())
        return std::nullopt;
    return value;
}

bool plain_word(std::string_view text) {
    if (text.empty() || text.size() > 16)
        return false;
    for (const char c : text) {
        if (c < 'a' || c > 'z')
            return false;
    }
    return true;
}

}  // namespace

std::string default_journal_file(std::uint16_t port) {
    return platform::join_path(platform::app_state_folder(),
                               "job-ids-" + std::to_string(port) + ".journal");
}

std::string format_journal_record(const JournalRecord& record) {
    std::string line(1, static_cast<char>(record.event));
    line += ' ';
    line += std::to_string(record.unix_ms);
    line += ' ';
    append_origin(line, record.origin);
    line += ' ';
    line += record.id;
    if (record.event == JournalEvent::printed) {
        line += ' ';
        line += record.transport;
        line += ' ';
        line += std::to_string(record.bytes);
    }
    const std::uint32_t checksum = fnv1a(line);
    line += ' ';
    line += hex8(checksum);
    line += '\n';
    return line;
}

std::optional<JournalRecord> parse_journal_record(std::string_view line) {
    const auto last_space = line.rfind(' ');
    if (last_space == std::string_view::npos ||
        line.substr(last_space + 1) != hex8(fnv1a(line.substr(0, last_space)))) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(0, last_space);
    while (true) {
        const auto space = rest.find(' ');
        fields.push_back(rest.substr(0, space));
        if (space == std::string_view::npos)
            break;
        rest.remove_prefix(space + 1);
    }
    if (fields.size() < 4 || fields[0].size() != 1)
        return std::nullopt;
    JournalRecord record;
    switch (fields[0][0]) {
        case 'S':
            record.event = JournalEvent::sending;
            break;
        case 'P':
            record.event = JournalEvent::printed;
            break;
        case 'F':
            record.event = JournalEvent::failed;
            break;
        default:
            return std::nullopt;
    }
    const std::size_t expected_fields = record.event == JournalEvent::printed ? 6 : 4;
    if (fields.size() != expected_fields)
        return std::nullopt;
    const auto time = parse_number<std::int64_t>(fields[1]);
    auto origin = parse_origin(fields[2]);
    if (!time || !origin || !valid_job_id(fields[3]))
        return std::nullopt;
    record.unix_ms = *time;
    record.origin = std::move(*origin);
    record.id = std::string(fields[3]);
    if (record.event == JournalEvent::printed) {
        const auto bytes = parse_number<std::uint64_t>(fields[5]);
        if (!plain_word(fields[4]) || !bytes)
            return std::nullopt;
        record.transport = std::string(fields[4]);
        record.bytes = *bytes;
    }
    return record;
}

JournalText parse_journal_text(std::string_view text) {
    JournalText parsed;
    while (!text.empty()) {
        const auto end = text.find('\n');
        if (end == std::string_view::npos) {
            ++parsed.damaged_lines;  // a torn last record: its line break never arrived
            break;
        }
        if (auto record = parse_journal_record(text.substr(0, end)))
            parsed.records.push_back(std::move(*record));
        else
            ++parsed.damaged_lines;
        text.remove_prefix(end + 1);
    }
    return parsed;
}

std::expected<JobJournal, JournalOpenFailure> JobJournal::open(const std::string& path, bool flush,
                                                               JournalText& contents) {
    if (!platform::create_parent_folders(path)) {
        return std::unexpected(
            JournalOpenFailure{false, "cannot create the folder " + platform::parent_folder(path)});
    }
    platform::OpenFile lock;
    if (auto locked = platform::lock_file_exclusively(path + ".lock", lock); !locked) {
        return std::unexpected(JournalOpenFailure{platform::locked_elsewhere(locked.error()),
                                                  locked.error().text()});
    }
    contents = parse_journal_text(platform::read_whole_file(path).value_or(std::string()));
    JobJournal journal(path, std::move(lock), flush);
    if (auto opened = platform::open_for_appending(path, journal.file_); !opened)
        return std::unexpected(JournalOpenFailure{false, opened.error().text()});
    return journal;
}

std::expected<void, std::string> JobJournal::append(const JournalRecord& record) {
    if (!file_.valid()) {
        if (auto opened = platform::open_for_appending(path_, file_); !opened)
            return platform::as_message(opened);
    }
    auto written = platform::append_record(file_, format_journal_record(record), flush_);
    if (written)
        ++appended_;
    return platform::as_message(written);
}

std::expected<void, std::string> JobJournal::rewrite(std::span<const JournalRecord> records) {
    std::string text;
    for (const auto& record : records)
        text += format_journal_record(record);
    // Windows renames over a file only when nobody has it open; the next append reopens it.
    file_.close();
    auto replaced = platform::replace_file_durably(path_, text);
    if (!replaced)
        return platform::as_message(replaced);
    appended_ = 0;
    return platform::as_message(platform::open_for_appending(path_, file_));
}

}  // namespace tavrel
