// The platform layer's own building blocks: the handle owner, the OS error and the failure
// reasons of file operations.
#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/files.h"
#include "platform/os_error.h"
#include "platform/socket.h"
#include "platform/stop_events.h"
#include "platform/tcp_acknowledgement.h"
#include "platform/unique_handle.h"
#include "platform/user_account.h"
#include "support/temp_dir.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdlib>
#endif

namespace tavrel::platform {
namespace {

// A handle kind that records every close, with 0 (like NULL) as its "no handle": -1 is then a
// real handle that must be closed.
std::vector<int>& closed() {
    static std::vector<int> values;
    return values;
}

struct RecordingTraits {
    using value_type = int;
    static constexpr value_type invalid() noexcept { return 0; }
    static void close(value_type value) noexcept { closed().push_back(value); }
};
using Recorded = UniqueHandle<RecordingTraits>;

class UniqueHandleTest : public ::testing::Test {
  protected:
    void SetUp() override { closed().clear(); }
};

TEST_F(UniqueHandleTest, ClosesItsHandleOnceWhenItGoesAway) {
    {
        const Recorded empty;
        EXPECT_FALSE(empty.valid());
        const Recorded owner(-1);
        EXPECT_TRUE(owner.valid()) << "only the kind's own invalid value owns nothing";
        EXPECT_EQ(owner.get(), -1);
    }
    EXPECT_EQ(closed(), std::vector<int>{-1});
}

TEST_F(UniqueHandleTest, MovingHandsOverWithoutClosing) {
    {
        Recorded first(7);
        Recorded second(std::move(first));
        EXPECT_FALSE(first.valid());  // NOLINT(bugprone-use-after-move): the moved-from state
        EXPECT_EQ(second.get(), 7);
        EXPECT_TRUE(closed().empty());

        Recorded third(9);
        third = std::move(second);
        EXPECT_EQ(closed(), std::vector<int>{9}) << "the handle overwritten by a move closes";
        EXPECT_EQ(third.get(), 7);

        auto& alias = third;
        third = std::move(alias);
        EXPECT_EQ(third.get(), 7) << "a move onto itself keeps the handle open";
        EXPECT_EQ(closed(), std::vector<int>{9});
    }
    EXPECT_EQ(closed(), (std::vector<int>{9, 7})) << "each handle closed exactly once";
}

TEST_F(UniqueHandleTest, ResetReleaseAndReplace) {
    Recorded owner(3);
    owner.reset(3);
    EXPECT_TRUE(closed().empty()) << "resetting to the handle already owned keeps it";
    owner.reset(4);
    EXPECT_EQ(closed(), std::vector<int>{3});
    owner.reset();
    owner.reset();
    owner.close();
    EXPECT_EQ(closed(), (std::vector<int>{3, 4})) << "an empty owner closes nothing";

    owner.reset(5);
    EXPECT_EQ(owner.release(), 5);
    EXPECT_FALSE(owner.valid());

    owner.reset(6);
    int* out = owner.replace();
    EXPECT_EQ(closed(), (std::vector<int>{3, 4, 6})) << "replace closes before the call fills in";
    *out = 8;
    EXPECT_EQ(owner.get(), 8);
    owner.reset();
    EXPECT_EQ(closed(), (std::vector<int>{3, 4, 6, 8}));
}

// The real thing: a listening socket stops accepting exactly when its last owner goes away.
TEST(TcpAcknowledgement, CountsTheJobFromItsFirstByteNotTheConnectionsFirst) {
    // Windows counts sent and in-flight bytes for the whole connection; a checked job sent its
    // 9 bytes of status requests ahead of the job on the same connection.
    struct Case {
        const char* what;
        std::uint64_t bytes_out;
        std::uint64_t in_flight;
        std::uint64_t sent_before;
        std::size_t handed_over;
        std::size_t unacknowledged;
    };
    const Case cases[] = {
        {"plain job, all acknowledged", 1000, 0, 0, 1000, 0},
        {"plain job, 40 in flight", 1000, 40, 0, 1000, 40},
        {"plain job, 300 not yet sent", 700, 0, 0, 1000, 300},
        // The status requests' acknowledgement must not stand in for the job's last 9 bytes
        // (often the cut command).
        {"checked job, last 9 bytes in flight", 1009, 9, 9, 1000, 9},
        {"checked job, last 9 bytes not yet sent", 1000, 0, 9, 1000, 9},
        {"checked job, all acknowledged", 1009, 0, 9, 1000, 0},
        {"checked job, nothing of the job acknowledged", 9, 0, 9, 1000, 1000},
        {"checked job, the requests themselves still in flight", 9, 9, 9, 1000, 1000},
        {"counts that make no sense give the whole job", 5, 10, 9, 1000, 1000},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(unacknowledged_job_bytes(c.bytes_out, c.in_flight, c.sent_before, c.handed_over),
                  c.unacknowledged)
            << c.what;
    }
}

TEST(SocketOwner, ClosesTheSystemSocketWithItsLastOwner) {
    start_sockets();
    auto listener = listen_on_loopback(0, 4);
    ASSERT_TRUE(listener.has_value()) << listener.error().text_with_call();
    const std::uint16_t port = local_port(*listener);
    ASSERT_NE(port, 0);
    {
        Socket moved = std::move(*listener);
        EXPECT_FALSE(listener->valid());
        const auto client = connect_to_loopback(port);
        EXPECT_TRUE(client.has_value()) << "the moved-to owner keeps the socket listening";
    }
    EXPECT_FALSE(connect_to_loopback(port).has_value()) << "closed with its owner";
}

TEST(SocketOwner, ASecondListenerOnThePortFailsAsAddressInUse) {
    start_sockets();
    auto first = listen_on_loopback(0, 4);
    ASSERT_TRUE(first.has_value()) << first.error().text_with_call();
    const auto second = listen_on_loopback(local_port(*first), 4);
    ASSERT_FALSE(second.has_value());
    EXPECT_TRUE(address_in_use(second.error())) << second.error().text_with_call();
    EXPECT_EQ(second.error().call, "bind");
}

// ---------------------------------------------------------------------------------------------
// OsError

// Windows keeps each user's profile under the user's SID; Linux gives Samba's SID of the uid.
TEST(UserSid, IsTheSidOfThisProcesssUser) {
    const auto sid = current_user_sid();
    ASSERT_TRUE(sid.has_value()) << sid.error().text_with_call();
#ifdef _WIN32
    EXPECT_TRUE(sid->starts_with("S-1-5-")) << *sid;
    const std::string key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion\\ProfileList\\" + *sid;
    HKEY opened = nullptr;
    EXPECT_EQ(RegOpenKeyExA(HKEY_LOCAL_MACHINE, key.c_str(), 0, KEY_READ, &opened), ERROR_SUCCESS)
        << key;
    if (opened != nullptr)
        RegCloseKey(opened);
#else
    EXPECT_EQ(*sid, "S-1-22-1-" + std::to_string(::geteuid()));
#endif
}

TEST(OsErrorTest, TextIsTheSystemsDescriptionWithTheCode) {
    const OsError error{"rename", 2};  // ENOENT, and ERROR_FILE_NOT_FOUND on Windows
    EXPECT_EQ(error.text(), os_error_text(2));
    EXPECT_TRUE(error.text().ends_with(" (os error 2)")) << error.text();
    EXPECT_EQ(error.text_with_call(), "rename: " + error.text());
#ifndef _WIN32
    EXPECT_EQ(error.text(), "No such file or directory (os error 2)");
#endif
}

TEST(OsErrorTest, AsMessageKeepsSuccessAndGivesTheText) {
    EXPECT_TRUE(as_message(std::expected<void, OsError>()).has_value());
    const auto failed = as_message(std::unexpected(OsError{"write", 28}));
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), os_error_text(28));
}

// ---------------------------------------------------------------------------------------------
// Failure reasons of file operations

#ifdef _WIN32
constexpr int MISSING_FOLDER = ERROR_PATH_NOT_FOUND;
constexpr const char* OPEN_CALL = "CreateFileW";
constexpr const char* RENAME_CALL = "MoveFileExW";
#else
constexpr int MISSING_FOLDER = ENOENT;
constexpr const char* OPEN_CALL = "open";
constexpr const char* RENAME_CALL = "rename";
#endif

TEST(FileFailures, SayWhichCallFailedAndWhy) {
    const test::TempDir dir;
    const std::string file = join_path(dir.path(), "agent.exe");
    ASSERT_TRUE(write_file(file, "old agent"));
    const std::string nowhere = join_path(join_path(dir.path(), "missing"), "agent.exe");
    OpenFile opened;
    struct Case {
        const char* what;
        std::expected<void, OsError> result;
        const char* call;
    };
    const Case cases[] = {
        {"rename onto a missing folder", rename_replacing(file, nowhere), RENAME_CALL},
        {"append in a missing folder", append_to_file(nowhere, "x"), OPEN_CALL},
        {"write in a missing folder", write_file(nowhere, "x"), OPEN_CALL},
        {"open in a missing folder", open_for_appending(nowhere, opened), OPEN_CALL},
        {"durable replace in a missing folder", replace_file_durably(nowhere, "x"), OPEN_CALL},
    };
    for (const Case& c : cases) {
        ASSERT_FALSE(c.result.has_value()) << c.what;
        EXPECT_EQ(c.result.error().call, c.call) << c.what;
        EXPECT_EQ(c.result.error().code, MISSING_FOLDER)
            << c.what << ": " << c.result.error().text();
        EXPECT_EQ(c.result.error().text(), os_error_text(MISSING_FOLDER)) << c.what;
    }
    EXPECT_FALSE(opened.valid());
    EXPECT_EQ(read_whole_file(file), "old agent") << "a failed rename leaves the source alone";

    // A folder that is a file cannot be created.
    const auto folder = create_folders(join_path(file, "inner"));
    ASSERT_FALSE(folder.has_value());
    EXPECT_FALSE(folder.error().text().empty());
    EXPECT_TRUE(create_parent_folders(join_path(join_path(dir.path(), "made"), "x")));
    EXPECT_TRUE(file_exists(join_path(dir.path(), "made")));
}

TEST(FileFailures, ASecondLockIsRecognisedAsHeldElsewhereUntilTheFirstCloses) {
    const test::TempDir dir;
    const std::string path = join_path(dir.path(), "journal.lock");
    OpenFile first;
    ASSERT_TRUE(lock_file_exclusively(path, first));
    OpenFile second;
    const auto again = lock_file_exclusively(path, second);
    ASSERT_FALSE(again.has_value());
    EXPECT_TRUE(locked_elsewhere(again.error())) << again.error().text_with_call();
    EXPECT_FALSE(second.valid());

    first.reset();  // closing the owner ends the lock
    EXPECT_TRUE(lock_file_exclusively(path, second));
    EXPECT_TRUE(second.valid());

    OpenFile third;
    const auto missing = lock_file_exclusively(join_path(join_path(dir.path(), "no"), "x"), third);
    ASSERT_FALSE(missing.has_value());
    EXPECT_FALSE(locked_elsewhere(missing.error())) << "a file that cannot be opened is no lock";
}

#ifndef _WIN32
// Standard input or output on a terminal (a pseudo-terminal here) is a terminal the agent runs in;
// the null device and a file are not. Checked in a child process, whose descriptors are its own.
TEST(AttachedToTerminal, TellsATerminalFromTheNullDeviceAndAFile) {
    const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    const int terminal = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(terminal, 0);
    const int null_device = ::open("/dev/null", O_RDWR);
    ASSERT_GE(null_device, 0);
    test::TempDir dir;
    const int file = ::open(dir.file("out").c_str(), O_WRONLY | O_CREAT, 0600);
    ASSERT_GE(file, 0);
    struct Case {
        const char* name;
        int input;
        int output;
        bool expected;
    };
    const Case cases[] = {
        {"terminal input", terminal, file, true},
        {"terminal output", null_device, terminal, true},
        {"null device and a file", null_device, file, false},
    };
    for (const auto& c : cases) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            ::dup2(c.input, STDIN_FILENO);
            ::dup2(c.output, STDOUT_FILENO);
            ::_exit(attached_to_terminal() ? 1 : 0);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status)) << c.name;
        EXPECT_EQ(WEXITSTATUS(status) == 1, c.expected) << c.name;
    }
    for (const int descriptor : {master, terminal, null_device, file})
        ::close(descriptor);
}
#endif

#ifndef _WIN32
// An agent writes its number into its record right after it has locked it. A --stop that comes in
// between (right after the agent's port answers) waits for the number rather than giving up.
TEST(AgentRecord, AStopThatFindsTheRecordStillEmptyWaitsForTheNumber) {
    test::TempDir dir;
    const std::string folder = dir.file("runtime");
    ASSERT_EQ(::mkdir(folder.c_str(), 0700), 0);
    const char* earlier = std::getenv("XDG_RUNTIME_DIR");
    const std::optional<std::string> restore =
        earlier ? std::optional<std::string>(earlier) : std::nullopt;
    ASSERT_EQ(::setenv("XDG_RUNTIME_DIR", folder.c_str(), 1), 0);
    const std::uint16_t port = 40999;  // names the record only; nothing listens
    const std::string record = folder + "/tavrel-print-agent-" + std::to_string(port) + ".pid";
    int locked[2];
    ASSERT_EQ(::pipe(locked), 0);
    const pid_t agent = ::fork();
    ASSERT_GE(agent, 0);
    if (agent == 0) {
        const int fd = ::open(record.c_str(), O_RDWR | O_CREAT, 0600);
        if (fd < 0 || ::flock(fd, LOCK_EX) != 0 || ::write(locked[1], "x", 1) != 1)
            ::_exit(2);
        ::usleep(300 * 1000);
        const std::string number = std::to_string(::getpid()) + "\n";
        if (::pwrite(fd, number.data(), number.size(), 0) != static_cast<ssize_t>(number.size()))
            ::_exit(3);
        for (;;)
            ::pause();  // SIGTERM's default action ends it
    }
    ::close(locked[1]);
    char byte = 0;
    const bool agent_locked = ::read(locked[0], &byte, 1) == 1;
    ::close(locked[0]);
    const auto outcome =
        agent_locked ? ask_agent_to_stop(port, std::chrono::seconds(5))
                     : std::expected<StopOutcome, std::string>(std::unexpected("not locked"));
    ::kill(agent, SIGKILL);  // ended already when the stop reached it
    int status = 0;
    ::waitpid(agent, &status, 0);
    if (restore)
        ::setenv("XDG_RUNTIME_DIR", restore->c_str(), 1);
    else
        ::unsetenv("XDG_RUNTIME_DIR");
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(*outcome, StopOutcome::stopped);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM) << status;
}
#endif

}  // namespace
}  // namespace tavrel::platform
