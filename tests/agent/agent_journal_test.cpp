// Job ids across restarts of the real agent binary: killed at the worst moment, restarted after a
// success, with a damaged journal, and with two agents pointed at one journal.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <future>
#include <memory>
#include <optional>

#include "agent/agent_process.h"
#include "jobs/job_journal.h"
#include "platform/files.h"
#include "support/http_client.h"
#include "support/tcp_sink.h"
#include "support/temp_dir.h"

namespace tavrel::test {
namespace {

using namespace std::chrono_literals;

const std::string ORIGIN = "http://localhost:3000";
const std::string DUPLICATE = "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":3,\"duplicate\":true}";
const std::string PLAIN = "{\"ok\":true,\"transport\":\"tcp\",\"bytes\":3}";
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
    EXPECT_EQ(post(port_, "sale-9-again").body, PLAIN);
    EXPECT_EQ(sink_.wait_for_jobs(1, 5s).size(), 1u);
}

// After a success and a failure, a restart (here a kill, as a crash or logoff does) keeps the
// first answer and frees the failed id.
TEST_F(AgentJournal, RestartKeepsPrintedIdsAndFreesFailedOnes) {
    RefusingPort refusing;
    auto agent = start(port_);
    EXPECT_EQ(post(port_, "sale-1").body, PLAIN);
    EXPECT_EQ(post(port_, "sale-2", refusing.port()).status, 502);
    EXPECT_EQ(sink_.wait_for_jobs(1, 5s).size(), 1u);
    agent->kill_now();

    agent = start(port_);
    EXPECT_EQ(post(port_, "sale-1").body, DUPLICATE);
    EXPECT_EQ(post(port_, "sale-2").body, PLAIN);
    EXPECT_EQ(sink_.wait_for_jobs(2, 5s).size(), 2u);
    std::this_thread::sleep_for(300ms);
    EXPECT_EQ(sink_.connections_accepted(), 2u);
    // Without an id nothing is remembered, before or after a restart.
    const std::string no_id =
        "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink_.port()) +
        "},\"data\":[27,64,10]}";
    EXPECT_EQ(request(port_, "POST", "/print", {{"Origin", ORIGIN}}, no_id).body, PLAIN);
    agent->kill_now();
    agent = start(port_);
    EXPECT_EQ(request(port_, "POST", "/print", {{"Origin", ORIGIN}}, no_id).body, PLAIN);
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
        EXPECT_EQ(post(port_, "kept").body, DUPLICATE);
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
    EXPECT_EQ(post(second_port, "second-0").body, DUPLICATE) << "remembered in memory";
    first->kill_now();
    second->kill_now();

    const JournalText text = parse_journal_text(read_file(journal_));
    EXPECT_EQ(text.damaged_lines, 0u);
    for (const auto& record : text.records)
        EXPECT_TRUE(record.id.starts_with("first-")) << record.id;
    auto again = start(port_);
    EXPECT_EQ(post(port_, "first-4").body, DUPLICATE);
    EXPECT_EQ(post(port_, "second-4").body, PLAIN);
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

}  // namespace
}  // namespace tavrel::test
