// Job ids across restarts of the real agent binary: killed at the worst moment, restarted after a
// success, with a damaged journal, with two agents pointed at one journal, on a full disk, after
// a power cut, and with a journal the agent may not read or write.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "agent/agent_process.h"
#include "agent/test_disks.h"
#include "jobs/job_journal.h"
#include "platform/files.h"
#include "support/http_client.h"
#include "support/tcp_sink.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

const std::string ORIGIN = "http://localhost:3000";
const std::string ALREADY_PRINTED =
    "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":3,\"duplicate\":true}";
const std::string PRINTED = "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":3}";
// A printed job whose id the journal did not take.
std::string not_recorded(const std::string& reason) {
    return "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":3,\"idRecorded\":false,"
           "\"idNotRecordedReason\":\"" +
           reason + "\"}";
}
const std::string DISK_FULL =
    "the job-id journal cannot be written (No space left on device (os error 28))";
const std::string MAYBE_PRINTED =
    "{\"ok\":false,\"error\":\"This receipt may already have printed before the agent restarted. "
    "Check the printer; print it again with a new job id if it did not.\",\"maybePrinted\":true}";

// A printer that takes the job's bytes and keeps the connection open: the agent has sent
// everything, the printer has it, and the page has no answer yet.
class HoldingPrinter {
  public:
    HoldingPrinter() {
        listener_ = Fd(::socket(AF_INET, SOCK_STREAM, 0));
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t size = sizeof address;
        if (::bind(listener_.get(), reinterpret_cast<sockaddr*>(&address), size) == 0 &&
            ::listen(listener_.get(), 4) == 0 &&
            ::getsockname(listener_.get(), reinterpret_cast<sockaddr*>(&address), &size) == 0) {
            port_ = ntohs(address.sin_port);
        }
    }
    std::uint16_t port() const { return port_; }
    // Accepts one connection and reads until `count` bytes arrived (bounded by 10 s).
    std::string receive(std::size_t count) {
        pollfd ready{listener_.get(), POLLIN, 0};
        if (::poll(&ready, 1, 10000) != 1)
            return {};
        connection_ = Fd(::accept(listener_.get(), nullptr, nullptr));
        std::string bytes;
        char buffer[256];
        while (bytes.size() < count) {
            pollfd readable{connection_.get(), POLLIN, 0};
            if (::poll(&readable, 1, 10000) != 1)
                break;
            const ssize_t got = ::recv(connection_.get(), buffer, sizeof buffer, 0);
            if (got <= 0)
                break;
            bytes.append(buffer, static_cast<std::size_t>(got));
        }
        return bytes;
    }

  private:
    Fd listener_;
    Fd connection_;
    std::uint16_t port_ = 0;
};

std::size_t count(const std::string& text, const std::string& needle) {
    std::size_t found = 0;
    for (auto at = text.find(needle); at != std::string::npos; at = text.find(needle, at + 1))
        ++found;
    return found;
}

class AgentJournal : public ::testing::Test {
  protected:
    void SetUp() override { ASSERT_TRUE(sink_.listening()) << sink_.error(); }

    // A fresh agent on the shared journal.
    std::unique_ptr<AgentProcess> start(std::uint16_t port, const std::string& journal = {}) {
        auto agent = std::make_unique<AgentProcess>(
            std::vector<std::string>{"--port", std::to_string(port), "--log", log_, "--journal",
                                     journal.empty() ? journal_ : journal});
        EXPECT_TRUE(agent->wait_until_listening(port)) << agent->output();
        return agent;
    }
    static std::string body(std::uint16_t printer_port, const std::string& job_id) {
        return "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(printer_port) +
               "},\"data\":[27,64,10],\"jobId\":\"" + job_id + "\"}";
    }
    // The same, without the capabilities that let root read and write any file: the journal's
    // permissions apply to it as to the user who owns it.
    std::unique_ptr<AgentProcess> start_bound_by_permissions(std::uint16_t port,
                                                             const std::string& journal) {
        const std::string dropped = "-dac_override,-dac_read_search";
        auto agent = std::make_unique<AgentProcess>(
            std::vector<std::string>{"--bounding-set=" + dropped, "--inh-caps=" + dropped,
                                     TAVREL_AGENT_BINARY, "--port", std::to_string(port), "--log",
                                     log_, "--journal", journal},
            std::map<std::string, std::string>{}, AgentOutput::file, SETPRIV);
        EXPECT_TRUE(agent->wait_until_listening(port)) << agent->output();
        return agent;
    }
    HttpAnswer post(std::uint16_t agent_port, const std::string& job_id,
                    std::uint16_t printer_port = 0) {
        return request(agent_port, "POST", "/print", {{"Origin", ORIGIN}},
                       body(printer_port != 0 ? printer_port : sink_.port(), job_id));
    }
    // Log lines added since `from` characters.
    std::string logged_since(std::size_t from) const { return read_file(log_).substr(from); }
    std::size_t logged_size() const { return read_file(log_).size(); }
    // The console may show a line before the file writer has caught up: wait for the file.
    std::string wait_for_logged_since(std::size_t from, const std::string& needle) const {
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        std::string added = logged_since(from);
        while (added.find(needle) == std::string::npos &&
               std::chrono::steady_clock::now() < deadline) {
            std::this_thread::sleep_for(20ms);
            added = logged_since(from);
        }
        return added;
    }
    // No connection reached the sink for a while after the last answer.
    void expect_sink_untouched() {
        std::this_thread::sleep_for(300ms);
        EXPECT_EQ(sink_.connections_accepted(), 0u);
    }

    static constexpr const char* SETPRIV = "/usr/bin/setpriv";

    TempDir dir_;
    std::string log_ = dir_.file("agent.log");
    std::string journal_ = dir_.file("state/job-ids.journal");
    std::uint16_t port_ = free_port();
    TcpSink sink_;
};

// The agent dies after the printer has the bytes and before the page has its answer: the retry
// after the restart must not print a second receipt.
TEST_F(AgentJournal, KilledBetweenPrinterAndAnswerTheRetryIsMaybePrinted) {
    HoldingPrinter printer;
    ASSERT_NE(printer.port(), 0);
    auto agent = start(port_);
    auto answer =
        std::async(std::launch::async, [&] { return post(port_, "sale-9", printer.port()); });
    ASSERT_EQ(printer.receive(3), std::string("\x1b@\n"));
    agent->kill_now();  // the printer has the receipt; the agent is waiting for it to settle
    EXPECT_EQ(answer.get().status, 0) << "the page saw the connection drop";

    const std::size_t before = logged_size();
    agent = start(port_);
    for (int attempt = 0; attempt < 2; ++attempt) {
        const HttpAnswer retry = post(port_, "sale-9");
        EXPECT_EQ(retry.status, 409);
        EXPECT_EQ(retry.body, MAYBE_PRINTED);
    }
    expect_sink_untouched();
    const std::string refused = "] refused job sale-9 from " + ORIGIN +
                                ": it may have printed before the agent restarted\n";
    const std::string added = logged_since(before);
    EXPECT_EQ(count(added, refused), 2u) << "one line per answer: " << added;
    // A new id prints as ever.
    EXPECT_EQ(post(port_, "sale-9-again").body, PRINTED);
    EXPECT_EQ(sink_.wait_for_jobs(1, 5s).size(), 1u);
}

// After a success and a failure, a restart (here a kill, as a crash or logoff does) keeps the
// first answer and frees the failed id.
TEST_F(AgentJournal, RestartKeepsPrintedIdsAndFreesFailedOnes) {
    RefusingPort refusing;
    auto agent = start(port_);
    EXPECT_EQ(post(port_, "sale-1").body, PRINTED);
    EXPECT_EQ(post(port_, "sale-2", refusing.port()).status, 502);
    EXPECT_EQ(sink_.wait_for_jobs(1, 5s).size(), 1u);
    agent->kill_now();

    agent = start(port_);
    EXPECT_EQ(post(port_, "sale-1").body, ALREADY_PRINTED);
    EXPECT_EQ(post(port_, "sale-2").body, PRINTED);
    EXPECT_EQ(sink_.wait_for_jobs(2, 5s).size(), 2u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink_.connections_accepted(), 2u);
    // Without an id nothing is remembered, before or after a restart.
    const std::string no_id =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink_.port()) +
        "},\"data\":[27,64,10]}";
    EXPECT_EQ(request(port_, "POST", "/print", {{"Origin", ORIGIN}}, no_id).body, PRINTED);
    agent->kill_now();
    agent = start(port_);
    EXPECT_EQ(request(port_, "POST", "/print", {{"Origin", ORIGIN}}, no_id).body, PRINTED);
    EXPECT_EQ(sink_.wait_for_jobs(4, 5s).size(), 4u);
}

// A damaged journal never keeps the agent from starting: one log line, the sound records kept.
TEST_F(AgentJournal, DamagedTailIsSkippedWithOneLogLine) {
    const struct {
        const char* name;
        std::string tail;
        int damaged;
    } cases[] = {
        {"half a record", "P 17660000", 1},
        {"garbage", std::string("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16), 3},
        {"zeros", std::string(512, '\0'), 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        {
            auto agent = start(port_);
            EXPECT_EQ(post(port_, "kept").status, 200);
            agent->kill_now();
        }
        ASSERT_TRUE(platform::append_to_file(journal_, c.tail));
        const std::size_t before = logged_size();
        auto agent = start(port_);
        EXPECT_EQ(post(port_, "kept").body, ALREADY_PRINTED);
        const std::string added = logged_since(before);
        const std::string skipped =
            "] job-id journal " + journal_ + ": skipped " + std::to_string(c.damaged) +
            " damaged record(s) (torn or foreign lines); the others are kept\n";
        EXPECT_NE(added.find(skipped), std::string::npos) << added;
        EXPECT_EQ(count(added, "job-id journal"), 1u) << added;
        agent->kill_now();
        EXPECT_TRUE(platform::delete_file(journal_));
    }
}

// Two agents on two ports pointed at one journal: the second keeps its ids in memory and says
// so; the file stays the first agent's, whole.
TEST_F(AgentJournal, TwoAgentsOnOneJournalTheSecondRunsWithoutIt) {
    const std::uint16_t second_port = free_port();
    auto first = start(port_);
    const std::size_t before = logged_size();
    auto second = start(second_port);
    const std::string in_use = "] job-id journal " + journal_ +
                               " is in use by another agent; job ids are remembered only until "
                               "this agent ends (give each agent its own --journal)\n";
    const std::string added = wait_for_logged_since(before, in_use);
    EXPECT_NE(added.find(in_use), std::string::npos) << added;

    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(post(port_, "first-" + std::to_string(i)).status, 200);
        EXPECT_EQ(post(second_port, "second-" + std::to_string(i)).status, 200);
    }
    EXPECT_EQ(post(second_port, "second-0").body, ALREADY_PRINTED) << "remembered in memory";
    first->kill_now();
    second->kill_now();

    const JournalText text = parse_journal_text(read_file(journal_));
    EXPECT_EQ(text.damaged_lines, 0u);
    for (const auto& record : text.records)
        EXPECT_TRUE(record.id.starts_with("first-")) << record.id;
    auto again = start(port_);
    EXPECT_EQ(post(port_, "first-4").body, ALREADY_PRINTED);
    EXPECT_EQ(post(port_, "second-4").body, PRINTED);
}

// By default each port has a journal of its own in the user's state folder.
TEST_F(AgentJournal, DefaultJournalIsPerPortInTheStateFolder) {
    const std::string state = dir_.file("xdg-state");
    AgentProcess agent({"--port", std::to_string(port_)}, {{"XDG_STATE_HOME", state}});
    ASSERT_TRUE(agent.wait_until_listening(port_)) << agent.output();
    EXPECT_EQ(post(port_, "sale-1").status, 200);
    const std::string journal = state + "/tavrel/job-ids-" + std::to_string(port_) + ".journal";
    const JournalText text = parse_journal_text(read_file(journal));
    ASSERT_EQ(text.records.size(), 2u) << read_file(journal);
    EXPECT_EQ(text.records[0].event, JournalEvent::sending);
    EXPECT_EQ(text.records[1].event, JournalEvent::printed);
    EXPECT_EQ(text.records[1].origin, ORIGIN);
    EXPECT_EQ(text.records[1].id, "sale-1");
}

// A full disk takes only the first bytes of a record. They are cut off again, so the record of
// the next job, written once there is room, is whole: killed while that job goes out, the agent
// answers its retry as maybe printed instead of printing it again.
TEST_F(AgentJournal, RecordCutShortByAFullDiskIsCutOffAndTheNextSurvivesAKill) {
    SmallDisk disk(64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    const std::string journal = disk.file("job-ids.journal");
    // Ten bytes of room in the journal's last page, and (once filled) no free page.
    const std::string before = journal_text_of_size(PAGE - 10, ORIGIN, "kept");
    ASSERT_TRUE(platform::write_file(journal, before));
    auto agent = start(port_, journal);
    disk.fill();
    EXPECT_EQ(post(port_, "cut-short").status, 200);
    EXPECT_EQ(sink_.wait_for_jobs(1, 5s).size(), 1u);
    const std::string left = read_file(journal);
    EXPECT_EQ(left.size(), before.size()) << "the first bytes of its records were cut off again";
    EXPECT_TRUE(left.ends_with('\n'));
    disk.empty();

    HoldingPrinter printer;
    ASSERT_NE(printer.port(), 0);
    auto answer =
        std::async(std::launch::async, [&] { return post(port_, "sale-z", printer.port()); });
    ASSERT_EQ(printer.receive(3), std::string("\x1b@\n"));
    agent->kill_now();
    EXPECT_EQ(answer.get().status, 0);
    EXPECT_EQ(parse_journal_text(read_file(journal)).damaged_lines, 0u) << read_file(journal);

    agent = start(port_, journal);
    EXPECT_EQ(post(port_, "sale-z").body, MAYBE_PRINTED);
    EXPECT_EQ(post(port_, "kept").body, ALREADY_PRINTED);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink_.connections_accepted(), 1u) << "only cut-short reached the printer";
}

// The compaction at the start needs room for a second copy of the journal. Without it, the copy
// is deleted again, so its pages are there for the records that follow.
TEST_F(AgentJournal, CompactionWithoutRoomLeavesNoCopyBehind) {
    SmallDisk disk(64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    const std::string journal = disk.file("job-ids.journal");
    ASSERT_TRUE(platform::write_file(journal, journal_text_of_size(3 * PAGE, ORIGIN, "kept")));
    disk.fill(2);
    const std::size_t before = logged_size();
    auto agent = start(port_, journal);
    EXPECT_EQ(post(port_, "after-start").body, PRINTED) << "its id was recorded";
    EXPECT_FALSE(platform::file_exists(journal + ".new"));
    const std::string cannot = "] job-id journal " + journal +
                               ": cannot rewrite (No space left on device (os error 28)); new "
                               "records are still appended to it\n";
    EXPECT_NE(wait_for_logged_since(before, cannot).find(cannot), std::string::npos);
    agent->kill_now();

    agent = start(port_, journal);
    EXPECT_EQ(post(port_, "after-start").body, ALREADY_PRINTED);
    EXPECT_EQ(post(port_, "kept").body, ALREADY_PRINTED);
    EXPECT_FALSE(platform::file_exists(journal + ".new"));
    EXPECT_EQ(sink_.wait_for_jobs(1, 5s).size(), 1u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink_.connections_accepted(), 1u);
}

// A journal the agent may not read (mode 200) or not write (mode 444): the file stays as it was,
// the ids that could be read are still answered, new ids print and say that they are not
// recorded, and the log says why. A later start that may use the file finds every id in it.
TEST_F(AgentJournal, UnreadableOrReadOnlyJournalIsLeftAsItIsAndItsIdsKept) {
    if (::geteuid() != 0 || ::access(SETPRIV, X_OK) != 0)
        GTEST_SKIP() << "needs root and setpriv to run the agent without CAP_DAC_OVERRIDE";
    const struct {
        mode_t mode;
        bool kept_known;  // the ids in the file are answered
        std::string reason;
        std::string logged;
    } cases[] = {
        {0200, false, "the job-id journal cannot be read (Permission denied (os error 13))",
         " cannot be read (Permission denied (os error 13)); the file is left as it is, and job "
         "ids are remembered only until this agent ends\n"},
        {0444, true,
         "the job-id journal cannot be opened for writing (Permission denied (os error 13))",
         " cannot be opened (Permission denied (os error 13)); job ids are remembered only until "
         "this agent ends (give each agent its own --journal)\n"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.mode);
        const std::string journal = dir_.file("journal-" + std::to_string(c.mode));
        const std::string text = journal_text_of_size(3301, ORIGIN, "kept");
        ASSERT_TRUE(platform::write_file(journal, text));
        ASSERT_EQ(::chmod(journal.c_str(), c.mode), 0);
        const std::size_t before = logged_size();
        {
            auto agent = start_bound_by_permissions(port_, journal);
            EXPECT_EQ(post(port_, "kept").body,
                      c.kept_known ? ALREADY_PRINTED : not_recorded(c.reason));
            EXPECT_EQ(post(port_, "new-1").body, not_recorded(c.reason));
            EXPECT_NE(request(port_, "GET", "/health").body.find("\"jobIdsSaved\":false"),
                      std::string::npos);
            const std::string added = logged_since(before);
            EXPECT_NE(added.find("] job-id journal " + journal + c.logged), std::string::npos)
                << added;
            EXPECT_EQ(count(added, "job-id journal"), 1u) << added;
            agent->kill_now();
        }
        EXPECT_EQ(read_file(journal), text) << "left as it was";
        ASSERT_EQ(::chmod(journal.c_str(), 0600), 0);
        auto agent = start(port_, journal);
        EXPECT_EQ(post(port_, "kept").body, ALREADY_PRINTED);
        agent->kill_now();
    }
}

// Linux writes dirty pages back up to 30 s late: a record only handed to the system is lost with
// the power. The "sending" record is on the disk before the printer gets the first byte, so the
// disk as a power cut at that moment leaves it knows the job.
TEST_F(AgentJournal, SendingRecordIsOnTheDiskBeforeTheFirstByteAndSurvivesAPowerCut) {
    ImageDisk disk(8 * 1024 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    auto agent = start(port_, disk.file("job-ids.journal"));
    EXPECT_EQ(post(port_, "before").body, PRINTED);
    HoldingPrinter printer;
    ASSERT_NE(printer.port(), 0);
    auto answer =
        std::async(std::launch::async, [&] { return post(port_, "power-cut-1", printer.port()); });
    ASSERT_EQ(printer.receive(3), std::string("\x1b@\n"));
    // The power goes now: whatever the agent does after this moment (its answer, its "printed"
    // record) is not on the copy's disk unless a flush took it there.
    const auto after = ImageDisk::after_power_cut(disk);
    agent->kill_now();
    (void)answer.get();
    ASSERT_TRUE(after->mounted()) << after->skip_reason();
    EXPECT_TRUE(disk.on_disk(" +" + ORIGIN + " power-cut-1 "));

    agent = start(port_, after->file("job-ids.journal"));
    EXPECT_EQ(post(port_, "power-cut-1").body, MAYBE_PRINTED);
    EXPECT_EQ(post(port_, "before").body, ALREADY_PRINTED)
        << "flushed together with the later record";
    agent->kill_now();
}

// A full disk: jobs with an id still print, and their answers, /health, the status page and
// --status say that ids are not being saved and why; the log says it once per run of failures.
// A job without an id answers as ever.
TEST_F(AgentJournal, IdsNotRecordedOnAFullDiskAreReportedEverywhereAndLoggedOncePerRun) {
    SmallDisk disk(64 * 1024);
    if (!disk.mounted())
        GTEST_SKIP() << disk.skip_reason();
    const std::string journal = disk.file("job-ids.journal");
    ASSERT_TRUE(platform::write_file(journal, journal_text_of_size(PAGE, ORIGIN, "kept")));
    auto agent = start(port_, journal);
    const std::size_t before = logged_size();
    disk.fill();
    EXPECT_EQ(post(port_, "lost-1").body, not_recorded(DISK_FULL));
    EXPECT_EQ(post(port_, "lost-2").body, not_recorded(DISK_FULL));
    const std::string no_id =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink_.port()) +
        "},\"data\":[27,64,10]}";
    EXPECT_EQ(request(port_, "POST", "/print", {{"Origin", ORIGIN}}, no_id).body, PRINTED);
    EXPECT_EQ(sink_.wait_for_jobs(3, 5s).size(), 3u) << "every job printed";

    const std::string health = request(port_, "GET", "/health").body;
    EXPECT_TRUE(
        health.ends_with(",\"jobIdsSaved\":false,"
                         "\"jobIdsNotSavedReason\":\"" +
                         DISK_FULL + "\"}"))
        << health;
    EXPECT_NE(request(port_, "GET", "/")
                  .body.find("Job ids saved across restarts</span><span "
                             "class=\"value\" id=\"job-ids\">No \u2014 " +
                             DISK_FULL + "</span>"),
              std::string::npos);
    const Finished status = run_agent({"--status", "--port", std::to_string(port_)});
    EXPECT_NE(status.output.find("  job ids are NOT being saved \u2014 " + DISK_FULL +
                                 "\n  a retried receipt prints again if the agent restarts\n"),
              std::string::npos)
        << status.output;
    const std::string cannot_write = "] job-id journal " + journal + ": cannot write (";
    EXPECT_EQ(count(wait_for_logged_since(before, cannot_write), cannot_write), 1u);

    // Room again: the next id is saved, and that ends the run of failures.
    disk.empty();
    EXPECT_EQ(post(port_, "saved-1").body, PRINTED);
    EXPECT_EQ(request(port_, "GET", "/health").body.find("jobIdsSaved"), std::string::npos);
    disk.fill();
    // The journal's last page still holds a few more records; then the next run begins.
    std::string answer;
    for (int i = 0; i < 80 && answer.find("idRecorded") == std::string::npos; ++i)
        answer = post(port_, "more-" + std::to_string(i)).body;
    EXPECT_EQ(answer, not_recorded(DISK_FULL));
    EXPECT_EQ(post(port_, "lost-3").body, not_recorded(DISK_FULL));
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(count(logged_since(before), cannot_write), 2u) << logged_since(before);

    agent->kill_now();
    disk.empty();
    agent = start(port_, journal);
    EXPECT_EQ(post(port_, "saved-1").body, ALREADY_PRINTED);
    EXPECT_EQ(post(port_, "kept").body, ALREADY_PRINTED);
}

}  // namespace
}  // namespace tavrel::test
