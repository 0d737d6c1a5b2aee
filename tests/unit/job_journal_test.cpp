// The job-id journal: its records, its file, and a store that outlives its process through it.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "jobs/job_ids.h"
#include "jobs/job_journal.h"
#include "platform/files.h"
#include "support/event_log_fixture.h"
#include "support/temp_dir.h"

namespace tavrel {
namespace {

using test::read_file;
using test::TempDir;

// Milliseconds since the Unix epoch, the unit of unix_ms. The stores in these tests run on their
// default clock, so records written by hand need real times to have the intended age.
std::int64_t unix_now() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// Builds a finished job with the transport fixed to "tcp". An origin of nullopt stands for a
// request without one.
JournalRecord printed(std::optional<std::string> origin, std::string id, std::int64_t at,
                      std::uint64_t bytes = 3) {
    return {JournalEvent::printed, at, std::move(origin), std::move(id), "tcp", bytes};
}

// For events that carry no transport or size. Those fields stay empty and zero, which is also what
// expect_same demands after reading such a line back.
JournalRecord event(JournalEvent kind, std::optional<std::string> origin, std::string id,
                    std::int64_t at) {
    return {kind, at, std::move(origin), std::move(id), {}, 0};
}

// The checksum a writer gives a line: FNV-1a, 32 bits, as 8 hex digits.
std::string signed_line(std::string_view body) {
    // Computed here independently of the journal's code, so the two check each other. The unsigned
    // 32-bit product wraps, as FNV needs.
    std::uint32_t hash = 2166136261u;
    for (const char c : body) {
        // Without the cast, a byte such as 0xC3 would be sign-extended where char is signed and
        // would change the upper 24 bits of the hash.
        hash ^= static_cast<unsigned char>(c);
        hash *= 16777619u;
    }
    // Eight digits and the terminating zero. The %08x pads short values, so 0x1f becomes 0000001f
    // and the checksum keeps its width.
    char hex[9];
    std::snprintf(hex, sizeof hex, "%08x", hash);
    return std::string(body) + " " + hex;
}

// Compares field by field with EXPECT, so one failure doesn't hide the next and the report names
// the field.
void expect_same(const JournalRecord& a, const JournalRecord& b) {
    EXPECT_EQ(a.event, b.event);
    EXPECT_EQ(a.unix_ms, b.unix_ms);
    EXPECT_EQ(a.origin, b.origin);
    EXPECT_EQ(a.id, b.id);
    EXPECT_EQ(a.transport, b.transport);
    EXPECT_EQ(a.bytes, b.bytes);
}

TEST(JournalRecord, EveryOriginAndEventReadsBackAsWritten) {
    // The last case holds the largest 64-bit size, which a reader using a signed type would refuse
    // or change. The origin "-" must come back as that text and not as a missing origin.
    const JournalRecord cases[] = {
        printed(std::string("https://shop.tavrelpos.com"), "sale-1042", 1766000000123, 768),
        printed(std::nullopt, "a", 0),
        event(JournalEvent::sending, std::string(""), std::string(64, 'x'), 1766000000000),
        event(JournalEvent::failed, std::string("-"), "order:7_B.2", 1),
        // A hostile Origin header: spaces, line breaks, '%', a checksum look-alike, non-ASCII.
        event(JournalEvent::sending, std::string("http://a b\n%41 P 1 - x 00000000 caf\xC3\xA9"),
              "z", 5),
        printed(std::string("null"), "id", 7, 18446744073709551615ull),
    };
    for (const auto& record : cases) {
        const std::string line = format_journal_record(record);
        ASSERT_EQ(line.back(), '\n');
        // The first line break must be the last character. A raw one from an origin would split
        // the record into two damaged lines.
        EXPECT_EQ(line.find('\n'), line.size() - 1) << "one line: " << line;
        const auto back = parse_journal_record(std::string_view(line).substr(0, line.size() - 1));
        ASSERT_TRUE(back.has_value()) << line;
        expect_same(*back, record);
    }
    // Fixed texts pin the format itself. A round trip alone would still pass if writer and reader
    // changed together, though journals already on disk would no longer be readable. In the second
    // text the space becomes %20 and the percent sign %25, so "a b%" is stored as "a%20b%25".
    EXPECT_EQ(format_journal_record(printed(std::string("http://localhost:3000"), "s-1", 42, 3)),
              signed_line("P 42 +http://localhost:3000 s-1 tcp 3") + "\n");
    EXPECT_EQ(format_journal_record(event(JournalEvent::sending, std::string("a b%"), "s", 9)),
              signed_line("S 9 +a%20b%25 s") + "\n");
}

TEST(JournalRecord, DamagedLinesAreRefused) {
    const std::string good = format_journal_record(printed(std::string("http://x"), "s-1", 42));
    // The parser takes a line without its break. The line starts with "P 42", so replacing two
    // characters at position 2 turns the time into "4x" while the old checksum stays.
    const std::string line = good.substr(0, good.size() - 1);
    std::vector<std::string> damaged = {
        "",
        "garbage",
        line.substr(0, line.size() - 1),        // torn inside the checksum
        line.substr(0, line.size() / 2),        // torn in the middle
        line + "0",                             // checksum too long
        "X" + line.substr(1),                   // unknown event
        std::string(line).replace(2, 2, "4x"),  // a changed time
        "\x00\x00\x00\x00\x00\x00\x00\x00",     // zeros a power loss can leave
    };
    for (const auto& text : damaged)
        EXPECT_FALSE(parse_journal_record(text).has_value()) << text;
    // Shows that a line signed by the helper is accepted, so the refusals below come from the
    // content and not from the checksum.
    EXPECT_TRUE(parse_journal_record(signed_line("S 42 +http://x s-1")).has_value());
    // Lines whose checksum matches but whose content is wrong.
    for (const char* body :
         {"P 42 +http://x s-1 tcp", "S 42 +http://x bad/id", "S x42 +http://x s-1",
          "S 42 http://x s-1", "S 42 +%4 s-1", "S 42 +%zz s-1", "P 42 - s-1 TCP 3",
          "S 42 - s-1 extra", "P 42 - s-1 tcp -3", "S 42 - "}) {
        EXPECT_FALSE(parse_journal_record(signed_line(body)).has_value()) << body;
    }
}

TEST(JournalText, DamagedLinesAreSkippedAndCountedTheOthersKept) {
    const std::string a = format_journal_record(printed(std::string("o"), "a", 1));
    const std::string b = format_journal_record(printed(std::string("o"), "b", 2));
    // Each case gives a text, then the records and the damaged lines expected from it. The break
    // that ends the last record opens no further line, so a + b has no damage, but one more break
    // makes an empty line that counts. The 5,000 zeros contain no break and count as a single
    // line.
    const struct {
        std::string text;
        std::size_t records;
        std::size_t damaged;
    } cases[] = {
        {"", 0, 0},
        {a + b, 2, 0},
        {a + b.substr(0, 10), 1, 1},             // a torn tail
        {a + "\x7f\x45LF garbage\n" + b, 2, 1},  // foreign bytes between records
        {a + b + "\n", 2, 1},                    // an empty line
        {a + std::string(5000, '\0'), 1, 1},     // zeros after a power loss
    };
    for (const auto& c : cases) {
        const JournalText parsed = parse_journal_text(c.text);
        EXPECT_EQ(parsed.records.size(), c.records) << c.text;
        EXPECT_EQ(parsed.damaged_lines, c.damaged) << c.text;
    }
}

// GoogleTest builds a new fixture for each test, so each one starts with its own folder and no
// journal. The base class provides logged(), the text of the event log.
class JournalFile : public test::EventLogFixture {
  protected:
    void open_store(JobIdStore& store) { open_job_journal(store, path_, false); }
    // Lays down a journal as an earlier run could have left it, without going through a store. The
    // tail follows the last record as raw bytes, with no checksum or line break added.
    void write_records(const std::vector<JournalRecord>& records, std::string tail = {}) {
        std::string text;
        for (const auto& record : records)
            text += format_journal_record(record);
        // The path lies in a "state" folder below the temporary one, which must exist before the
        // file can be written.
        ASSERT_TRUE(platform::create_parent_folders(path_));
        ASSERT_TRUE(platform::write_file(path_, text + tail).has_value());
    }
    // Counts line breaks, so a torn last line without one is not included.
    std::size_t lines() const {
        const std::string text = read_file(path_);
        return static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
    }

    TempDir dir_;
    // Must be declared after dir_: members are initialised in order of declaration, and this one
    // calls dir_.
    std::string path_ = dir_.file("state/job-ids-17777.journal");
};

const JobIdStore::Scope SHOP_ORIGIN = std::string("https://shop.tavrelpos.com");

// What one run knew, the next run knows: printed ids give their answer, an id whose bytes were
// going out is "maybe printed", a failed id prints again.
TEST_F(JournalFile, ANewStoreKnowsWhatTheLastOneRecorded) {
    {
        // The inner block destroys this store before the next one opens the file, which a journal
        // still held would refuse.
        JobIdStore store;
        open_store(store);
        ASSERT_FALSE(store.claim(SHOP_ORIGIN, "printed").earlier);
        store.finish(SHOP_ORIGIN, "printed", PrintedJob{"spooler", 77});
        ASSERT_FALSE(store.claim(SHOP_ORIGIN, "failed").earlier);
        store.finish(SHOP_ORIGIN, "failed", std::nullopt);
        ASSERT_FALSE(
            store.claim(std::nullopt, "in-flight").earlier);  // the process "dies" holding it
    }
    JobIdStore next;
    open_store(next);
    const auto earlier = next.claim(SHOP_ORIGIN, "printed").earlier;
    ASSERT_TRUE(earlier.has_value());
    EXPECT_FALSE(earlier->maybe_printed);
    EXPECT_EQ(earlier->transport, "spooler");
    EXPECT_EQ(earlier->bytes, 77u);
    // No finish followed this claim, so the answer shows that the claim itself had put a record in
    // the file before any outcome was known.
    const auto in_flight = next.claim(std::nullopt, "in-flight").earlier;
    ASSERT_TRUE(in_flight.has_value());
    EXPECT_TRUE(in_flight->maybe_printed);
    EXPECT_FALSE(next.claim(SHOP_ORIGIN, "in-flight").earlier) << "another origin's id is its own";
    EXPECT_FALSE(next.claim(SHOP_ORIGIN, "failed").earlier);
    EXPECT_EQ(logged(), "") << "a clean journal opens silently";
}

// On start the file is rewritten with what is still remembered: ids older than ten minutes are
// gone, a clock set back counts as now, and at most 1,024 ids stay for an origin.
TEST_F(JournalFile, StartKeepsOnlyTheLastTenMinutesWithinTheBounds) {
    // Read once, so that all ages below are measured from the same moment. "old" is one second
    // past the limit, while "recent" has a minute left for the test to run.
    const std::int64_t now = unix_now();
    std::vector<JournalRecord> records = {
        printed(SHOP_ORIGIN, "old", now - 10 * 60 * 1000 - 1000),
        printed(SHOP_ORIGIN, "recent", now - 9 * 60 * 1000),
        event(JournalEvent::sending, SHOP_ORIGIN, "old-sending", now - 11 * 60 * 1000),
        printed(SHOP_ORIGIN, "from-the-future", now + 3'600'000),
    };
    // Writes 1,029 ids, b0 to b1028, each 1 ms younger than the one before. Five are too many, so
    // b0 to b4 go and b5 is the oldest kept.
    for (std::size_t i = 0; i < JOB_ID_CAPACITY + 5; ++i)
        records.push_back(printed(std::string("http://busy"), "b" + std::to_string(i),
                                  now - 60'000 + static_cast<std::int64_t>(i)));
    write_records(records);
    JobIdStore store;
    open_store(store);
    // "recent" and "from-the-future" plus 1,024 busy ids make 1,026 lines. They are counted before
    // the claims below, because claiming a new id appends a record.
    EXPECT_EQ(lines(), 2 + JOB_ID_CAPACITY) << "compacted on start";
    EXPECT_FALSE(store.claim(SHOP_ORIGIN, "old").earlier);
    EXPECT_FALSE(store.claim(SHOP_ORIGIN, "old-sending").earlier);
    EXPECT_TRUE(store.claim(SHOP_ORIGIN, "recent").earlier);
    EXPECT_TRUE(store.claim(SHOP_ORIGIN, "from-the-future").earlier);
    EXPECT_FALSE(store.claim(std::string("http://busy"), "b4").earlier);
    EXPECT_TRUE(store.claim(std::string("http://busy"), "b5").earlier);
}

TEST_F(JournalFile, ATornOrForeignTailIsSkippedWithOneLogLine) {
    const std::int64_t now = unix_now();
    // With a 13-digit time, the event, the time and their spaces take 16 characters, so the cut at
    // 20 falls inside the origin. Checksum and line break are both lost.
    const std::string half = format_journal_record(printed(SHOP_ORIGIN, "torn", now)).substr(0, 20);
    // The second tail holds two damaged lines, a whole one and a torn one, and must still give a
    // single log line.
    const std::string tails[] = {half, std::string("\x01garbage\xff\n") + half,
                                 std::string(4096, '\0')};
    for (const auto& tail : tails) {
        write_records({printed(SHOP_ORIGIN, "kept-1", now), printed(SHOP_ORIGIN, "kept-2", now)},
                      tail);
        // The log grows over the rounds of this loop, so only the text added after this point is
        // examined.
        const std::size_t logged_before = logged().size();
        JobIdStore store;
        open_store(store);
        EXPECT_TRUE(store.claim(SHOP_ORIGIN, "kept-1").earlier);
        EXPECT_TRUE(store.claim(SHOP_ORIGIN, "kept-2").earlier);
        EXPECT_FALSE(store.claim(SHOP_ORIGIN, "torn").earlier);
        // Releases the id that the check above claimed as new.
        store.finish(SHOP_ORIGIN, "torn", std::nullopt);
        const std::string added = logged().substr(logged_before);
        EXPECT_EQ(std::count(added.begin(), added.end(), '\n'), 1) << added;
        EXPECT_NE(added.find("job-id journal " + path_ + ": skipped "), std::string::npos) << added;
        EXPECT_EQ(parse_journal_text(read_file(path_)).damaged_lines, 0u) << "rewritten clean";
    }
}

// However many jobs print, the file holds at most about three records a live id.
TEST_F(JournalFile, TheFileIsCompactedAsItGrows) {
    std::size_t most = 0;
    {
        JobIdStore store;
        open_store(store);
        // Each job appends one record when claimed and one when printed, so 3,000 jobs would leave
        // 6,000 lines without compaction. The limit checked below is 3 * 1,024 + 2 = 3,074.
        for (int i = 0; i < 3000; ++i) {
            const std::string id = "s" + std::to_string(i);
            ASSERT_FALSE(store.claim(SHOP_ORIGIN, id).earlier);
            store.finish(SHOP_ORIGIN, id, PrintedJob{"tcp", 3});
            // Samples the length after every 16th job, since each count reads the whole file.
            if (i % 16 == 0)
                most = std::max(most, lines());
        }
    }
    EXPECT_LE(most, 3 * JOB_ID_CAPACITY + 2);
    JobIdStore next;
    open_store(next);
    // s1976 to s2999 are exactly the last 1,024 ids, so s1975 is the youngest one forgotten.
    EXPECT_TRUE(next.claim(SHOP_ORIGIN, "s2999").earlier);
    EXPECT_TRUE(next.claim(SHOP_ORIGIN, "s1976").earlier);
    EXPECT_FALSE(next.claim(SHOP_ORIGIN, "s1975").earlier) << "1,024 ids per origin";
}

// Flushed records read back the same, appended after what the file held; one flush puts every
// record written before it on the disk, and a journal that does not flush never does.
TEST_F(JournalFile, FlushedRecordsAreAppendedLikeOthers) {
    write_records({printed(SHOP_ORIGIN, "before", unix_now())});
    {
        JournalText contents;
        // The second argument turns flushing on; the journal opened with false further down
        // reports no flushes.
        auto journal = JobJournal::open(path_, true, contents);
        ASSERT_TRUE(journal.has_value()) << journal.error().error;
        ASSERT_EQ(contents.records.size(), 1u);
        std::vector<std::uint64_t> numbers;
        for (const char* id : {"one", "two"}) {
            auto number = journal->append(printed(SHOP_ORIGIN, id, unix_now()));
            ASSERT_TRUE(number.has_value()) << number.error();
            numbers.push_back(*number);
        }
        // Counts the records appended through this journal, not the one the file already held.
        EXPECT_EQ(journal->appended(), 2u);
        // The later record goes first on purpose. Its flush also covers the earlier one, so the
        // second call succeeds without another and the count stays at 1.
        EXPECT_TRUE(journal->make_durable(numbers[1]).has_value());
        EXPECT_TRUE(journal->make_durable(numbers[0]).has_value());
        EXPECT_EQ(journal->flushes(), 1u);
    }
    const JournalText text = parse_journal_text(read_file(path_));
    ASSERT_EQ(text.records.size(), 3u);
    EXPECT_EQ(text.records[0].id, "before");
    EXPECT_EQ(text.records[2].id, "two");
    EXPECT_EQ(text.damaged_lines, 0u);

    JournalText contents;
    auto unflushed = JobJournal::open(path_ + ".2", false, contents);
    ASSERT_TRUE(unflushed.has_value()) << unflushed.error().error;
    auto number = unflushed->append(printed(SHOP_ORIGIN, "three", unix_now()));
    ASSERT_TRUE(number.has_value());
    // Succeeds although nothing was flushed, so with flushing off a success does not mean that the
    // record has reached the disk.
    EXPECT_TRUE(unflushed->make_durable(*number).has_value());
    EXPECT_EQ(unflushed->flushes(), 0u);
}

// A record that was torn by a power cut (no line break at the end of the file) is never
// continued by the next one: the next record starts on a line of its own.
TEST_F(JournalFile, ARecordAfterATornEndStartsItsOwnLine) {
    const std::string torn =
        format_journal_record(printed(SHOP_ORIGIN, "torn", unix_now())).substr(0, 20);
    write_records({printed(SHOP_ORIGIN, "before", unix_now())}, torn);
    {
        JournalText contents;
        auto journal = JobJournal::open(path_, false, contents);
        ASSERT_TRUE(journal.has_value()) << journal.error().error;
        // Opening the journal directly reports the torn line but leaves it in the file, so it is
        // counted again at the end. Opening it through a store rewrites the file instead.
        EXPECT_EQ(contents.damaged_lines, 1u);
        ASSERT_TRUE(journal->append(printed(SHOP_ORIGIN, "after", unix_now())).has_value());
    }
    const JournalText text = parse_journal_text(read_file(path_));
    // Had "after" been joined to the torn text, both would form one damaged line and only "before"
    // would be read.
    ASSERT_EQ(text.records.size(), 2u);
    EXPECT_EQ(text.records[1].id, "after");
    EXPECT_EQ(text.damaged_lines, 1u);
}

TEST_F(JournalFile, ASecondOpenerIsRefusedWhileTheFirstHoldsIt) {
    JournalText contents;
    auto first = JobJournal::open(path_, false, contents);
    ASSERT_TRUE(first.has_value()) << first.error().error;
    // The first journal is still alive here, so the refusal also holds within one process. The
    // in_use flag tells this case apart from other errors.
    auto second = JobJournal::open(path_, false, contents);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(second.error().in_use) << second.error().error;
}

}  // namespace
}  // namespace tavrel
