/*
 * Turns job records into checksummed text lines and back, and keeps the file that holds them.
 * format_journal_record and parse_journal_record mirror each other, so a change of field order,
 * escaping or checksum in one needs the same change in the other. JobJournal::open reads the old
 * records through parse_journal_text and returns the object the later calls work on. append gives
 * the number that make_durable waits for, while rewrite swaps in a whole new file. They share
 * file_, which a failed reopening can leave closed.
 */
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
        // Without the cast, a byte such as 0xC3 would be sign-extended where char is signed and
        // would flip the upper 24 bits too, giving another checksum on such platforms.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    return hash;
}

std::string hex8(std::uint32_t value) {
    std::string text(8, '0');
    // Fills in digits from the right, four bits at a time, so leading zeros stay: 0x1a gives
    // "0000001a". The parser compares this text exactly, so a shorter or upper-case checksum does
    // not match.
    for (int i = 7; i >= 0; --i, value >>= 4)
        text[static_cast<std::size_t>(i)] = HEX[value & 0xF];
    return text;
}

// The first character keeps a missing origin apart from an empty one: none gives "-", an empty one
// gives "+", and an origin that is itself "-" gives "+-". Escaping spaces keeps the origin a
// single field: "a b" becomes "+a%20b".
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

// Takes lower-case letters only, as HEX holds no others; -1 marks any other character.
int hex_digit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    return -1;
}

// The outer optional is empty when the field is malformed, the inner one when the record has no
// origin, so the outer one must be tested first.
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
        // Both digits must lie inside the field: in "+%4" the '%' is at 1 and the size is 3, so 1
        // + 2 >= 3 rejects it before the reads below.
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
    // The number must fill the whole text: "12x" stops early at the 'x', and a value too large for
    // the type sets the error.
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
    // The enumerator's value is the letter in the file, so changing one makes existing journals
    // unreadable.
    std::string line(1, static_cast<char>(record.event));
    line += ' ';
    line += std::to_string(record.unix_ms);
    line += ' ';
    append_origin(line, record.origin);
    line += ' ';
    // The id, and the transport below, are written without escaping: a space in either would shift
    // the fields when the line is read back.
    line += record.id;
    if (record.event == JournalEvent::printed) {
        line += ' ';
        line += record.transport;
        line += ' ';
        line += std::to_string(record.bytes);
    }
    // Taken before the separating space is added, because the parser hashes only what stands
    // before the last space.
    const std::uint32_t checksum = fnv1a(line);
    line += ' ';
    line += hex8(checksum);
    line += '\n';
    return line;
}

std::optional<JournalRecord> parse_journal_record(std::string_view line) {
    const auto last_space = line.rfind(' ');
    // Checked before any field is looked at, so a line cut short or altered is normally dropped
    // here.
    if (last_space == std::string_view::npos ||
        line.substr(last_space + 1) != hex8(fnv1a(line.substr(0, last_space)))) {
        return std::nullopt;
    }
    std::vector<std::string_view> fields;
    std::string_view rest = line.substr(0, last_space);
    // Two spaces in a row give an empty field, which the checks below refuse. The fields are views
    // into the line, so they are copied into the record later.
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
    // The count must match exactly: an 'S' or 'F' line with a transport and bytes is refused even
    // when its checksum is right.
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
        // An empty line has no space in it and so counts as damaged too.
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
    contents = {};
    if (!platform::create_parent_folders(path)) {
        return std::unexpected(JournalOpenFailure{
            false, false, "cannot create the folder " + platform::parent_folder(path)});
    }
    // Locked before the journal is read, so no other holder of the lock can add records after the
    // reading. The lock is on a file of its own, which rewrite does not replace.
    platform::OpenFile lock;
    if (auto locked = platform::lock_file_exclusively(path + ".lock", lock); !locked) {
        return std::unexpected(JournalOpenFailure{platform::locked_elsewhere(locked.error()), false,
                                                  locked.error().text()});
    }
    // A journal that is there but cannot be read is not an empty one: taking it as empty would
    // let the start-up compaction replace every id in it with nothing.
    auto text = platform::read_file_if_present(path);
    if (!text)
        return std::unexpected(JournalOpenFailure{false, true, text.error().text()});
    contents = parse_journal_text(text->value_or(std::string()));
    JobJournal journal(path, std::move(lock), flush);
    // A record torn by a power loss: the next one must not continue its line.
    journal.torn_tail_ = text->has_value() && !(*text)->empty() && (*text)->back() != '\n';
    // A compaction killed part-way leaves its new file behind, holding space a full disk needs.
    if (platform::file_exists(path + ".new"))
        (void)platform::delete_file(path + ".new");
    if (auto opened = platform::open_for_appending(path, journal.file_); !opened)
        return std::unexpected(JournalOpenFailure{false, false, opened.error().text()});
    return journal;
}

std::expected<std::uint64_t, std::string> JobJournal::append(const JournalRecord& record) {
    // The file is closed here when rewrite could not reopen it; each append tries again.
    if (!file_.valid()) {
        std::expected<void, platform::OsError> opened;
        commits_->while_no_flush([&] {
            opened = platform::open_for_appending(path_, file_);
            return false;
        });
        if (!opened)
            return std::unexpected(opened.error().text());
    }
    std::string line = format_journal_record(record);
    // Added after the checksum was computed, so it only ends the broken fragment: that becomes one
    // damaged line and this record stays readable.
    if (torn_tail_)
        line.insert(line.begin(), '\n');
    // Read before the write, as it is the length to cut back to if the write fails.
    const auto size = platform::open_file_size(file_);
    if (!size)
        return std::unexpected(size.error().text());
    if (auto written = platform::append_record(file_, line); !written) {
        // A full disk may have taken the record's first bytes: left there, they would make the
        // next record part of a damaged line, skipped at the next start. Cutting needs no space.
        if (!platform::cut_file(file_, *size))
            torn_tail_ = true;
        return std::unexpected(written.error().text());
    }
    // Cleared only after a complete write. When a write fails and is cut off, an earlier torn tail
    // is still there and the flag must stay set.
    torn_tail_ = false;
    ++appended_;
    return commits_->written();
}

std::expected<void, std::string> JobJournal::make_durable(std::uint64_t number) {
    if (!flush_)
        return {};
    // Called only inside wait_durable's flush, while no other thread can close or replace file_.
    return commits_->wait_durable(number, [this]() -> std::expected<void, std::string> {
        if (!file_.valid())
            return std::unexpected(std::string("the file is not open"));
        return platform::as_message(platform::flush_file(file_));
    });
}

std::expected<void, std::string> JobJournal::rewrite(std::span<const JournalRecord> records) {
    // The text is built before the file is closed, which keeps the time without flushes short.
    std::string text;
    for (const auto& record : records)
        text += format_journal_record(record);
    std::expected<void, platform::OsError> replaced;
    std::expected<void, platform::OsError> reopened;
    commits_->while_no_flush([&] {
        // Windows renames over a file only when nobody has it open.
        file_.close();
        replaced = platform::replace_file_durably(path_, text);
        // The old file when the replacing failed: records appended to it are still to be
        // flushed through this handle.
        reopened = platform::open_for_appending(path_, file_);
        return replaced.has_value();
    });
    // The old file is still in place, so the count and the torn-tail flag go on describing it.
    if (!replaced)
        return platform::as_message(replaced);
    appended_ = 0;
    torn_tail_ = false;
    // An error here means that the new contents are in place but the file could not be reopened;
    // the next append retries.
    return platform::as_message(reopened);
}

}  // namespace tavrel
