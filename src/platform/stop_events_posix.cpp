#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <utility>
#include <vector>

#include "platform/environment.h"
#include "platform/handles_posix.h"
#include "platform/os_error.h"
#include "platform/stop_events.h"
#include "platform/thread.h"

// The agent records its process id in "tavrel-print-agent-{port}.pid" in the user's runtime
// folder and holds an exclusive lock on that file for as long as it lives. The lock, not the
// number, says whether the agent runs: the system drops it when the process ends, however it
// ends, so a stale file or a reused process id never leads to a signal for a stranger.
namespace tavrel::platform {
namespace {

constexpr unsigned POLL_MS = 50;
constexpr std::size_t SIGNAL_THREAD_STACK_BYTES = 64 * 1024;

bool private_folder_of_this_user(const std::string& folder) {
    struct stat info {};
    return ::lstat(folder.c_str(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == ::getuid() && (info.st_mode & 0077) == 0;
}

std::string fallback_folder() {
    return "/tmp/tavrel-print-agent-" + std::to_string(::getuid());
}

// $XDG_RUNTIME_DIR (private to the user by its definition), else a folder of our own in /tmp
// that must belong to this user and be closed to everyone else.
std::expected<std::string, std::string> runtime_folder() {
    if (const auto folder = environment_variable("XDG_RUNTIME_DIR"); folder && !folder->empty())
        return *folder;
    const std::string folder = fallback_folder();
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST)
        return std::unexpected("could not create " + folder + ": " + last_os_error("mkdir").text());
    if (!private_folder_of_this_user(folder))
        return std::unexpected(folder + " is not a private folder of this user");
    return folder;
}

std::string pid_file_in(const std::string& folder, std::uint16_t port) {
    return folder + "/tavrel-print-agent-" + std::to_string(port) + ".pid";
}

std::expected<std::string, std::string> pid_file(std::uint16_t port) {
    auto folder = runtime_folder();
    if (!folder)
        return std::unexpected(folder.error());
    return pid_file_in(*folder, port);
}

// Where an agent of this user may have written its record: the runtime folder of this shell, and
// those of shells that differ from it. A desktop session's agent uses the login manager's
// per-user folder, which su, ssh and cron do not name; an agent started from those uses ours in
// /tmp. Only folders private to this user are taken.
std::vector<std::string> possible_pid_files(std::uint16_t port) {
    std::vector<std::string> files;
    const auto add = [&](const std::string& folder) {
        const std::string file = pid_file_in(folder, port);
        if (std::find(files.begin(), files.end(), file) == files.end())
            files.push_back(file);
    };
    if (const auto folder = environment_variable("XDG_RUNTIME_DIR"); folder && !folder->empty())
        add(*folder);
    for (const std::string& folder : {"/run/user/" + std::to_string(::getuid()), fallback_folder()})
        if (private_folder_of_this_user(folder))
            add(folder);
    return files;
}

// How long --stop gives a starting agent to write its number into the file it has locked.
constexpr unsigned PID_WRITE_WAIT_MS = 2000;

// The process id at the start of an agent's record; 0 when there is none (yet).
long recorded_pid(int fd) {
    char text[32] = {};
    const ssize_t length = ::pread(fd, text, sizeof text - 1, 0);
    return length > 0 ? std::strtol(text, nullptr, 10) : 0;
}

// Whether a live process holds the exclusive lock on the open file.
bool locked_by_agent(int fd) {
    if (::flock(fd, LOCK_SH | LOCK_NB) == 0) {
        ::flock(fd, LOCK_UN);
        return false;
    }
    return errno == EWOULDBLOCK;
}

// --stop sends SIGTERM with a value of its own (sigqueue), so the log can tell it from a plain
// SIGTERM sent by the system or by kill.
constexpr int STOP_COMMAND_VALUE = 0x7a57;

// Where in the process-id file a stopping agent publishes its progress: after the number, at a
// fixed place, as "{progress} {prints cut}\n" padded to a fixed width.
constexpr off_t PROGRESS_OFFSET = 32;
constexpr std::size_t PROGRESS_WIDTH = 32;

// The process-id file this agent holds (and locks) for the rest of its life.
std::optional<FileDescriptor>& held_pid_file() {
    static std::optional<FileDescriptor> held;
    return held;
}

std::optional<StopProgress> read_progress(int fd) {
    char text[PROGRESS_WIDTH + 1] = {};
    if (::pread(fd, text, PROGRESS_WIDTH, PROGRESS_OFFSET) != static_cast<ssize_t>(PROGRESS_WIDTH))
        return std::nullopt;
    unsigned long long progress = 0;
    unsigned cut = 0;
    if (std::sscanf(text, "%llu %u", &progress, &cut) != 2)
        return std::nullopt;
    return StopProgress{progress, cut};
}

std::string stop_reason(const siginfo_t& info) {
    if (info.si_signo == SIGTERM && info.si_code == SI_QUEUE &&
        info.si_value.sival_int == STOP_COMMAND_VALUE)
        return "stop requested (--stop)";
    return info.si_signo == SIGINT ? "SIGINT (Ctrl+C)" : "SIGTERM";
}

}  // namespace

std::expected<void, std::string> watch_system_stops(StopHandler handler) {
    sigset_t stops;
    sigemptyset(&stops);
    sigaddset(&stops, SIGINT);
    sigaddset(&stops, SIGTERM);
    // Blocked here, before any other thread exists, so every later thread inherits the mask and
    // only sigwait below receives them.
    if (const int error = pthread_sigmask(SIG_BLOCK, &stops, nullptr); error != 0)
        return std::unexpected(os_error_text(error));
    auto started = start_detached_thread(
        [stops, handler = std::move(handler)] {
            while (true) {
                siginfo_t info{};
                if (sigwaitinfo(&stops, &info) > 0)
                    handler(stop_reason(info), std::nullopt);
            }
        },
        SIGNAL_THREAD_STACK_BYTES);
    if (!started)  // nobody would take them: their default action ends the process
        pthread_sigmask(SIG_UNBLOCK, &stops, nullptr);
    return started;
}

std::expected<void, std::string> open_stop_channel(std::uint16_t port, StopHandler) {
    // SIGTERM reaches the handler of watch_system_stops; this only says where to send it.
    const auto path = pid_file(port);
    if (!path)
        return std::unexpected(path.error());
    FileDescriptor file(::open(path->c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
    if (!file.valid())
        return std::unexpected("could not open " + *path + ": " + last_os_error("open").text());
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0)
        return std::unexpected("another agent of this user holds " + *path);
    const std::string pid = std::to_string(::getpid()) + "\n";
    if (::ftruncate(file.get(), 0) != 0 ||
        ::pwrite(file.get(), pid.data(), pid.size(), 0) != static_cast<ssize_t>(pid.size()))
        return std::unexpected("could not write " + *path + ": " + last_os_error("write").text());
    // Held, and with it the lock, until the process ends.
    held_pid_file().emplace(std::move(file));
    return {};
}

void publish_stop_progress(const StopProgress& progress) noexcept {
    const auto& held = held_pid_file();
    if (!held)
        return;
    char text[PROGRESS_WIDTH + 1];
    std::snprintf(text, sizeof text, "%-*s", static_cast<int>(PROGRESS_WIDTH - 1), "");
    const int length = std::snprintf(text, sizeof text, "%llu %u",
                                     static_cast<unsigned long long>(progress.progress),
                                     static_cast<unsigned>(progress.prints_cut));
    if (length > 0 && static_cast<std::size_t>(length) < PROGRESS_WIDTH)
        text[length] = ' ';
    text[PROGRESS_WIDTH - 1] = '\n';
    (void)::pwrite(held->get(), text, PROGRESS_WIDTH, PROGRESS_OFFSET);
}

std::expected<StopOutcome, std::string> ask_agent_to_stop(std::uint16_t port,
                                                          std::chrono::milliseconds limit,
                                                          StopProgress* report) {
    std::optional<std::string> unreadable;
    for (const std::string& path : possible_pid_files(port)) {
        const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
        if (!file.valid()) {
            if (errno != ENOENT && !unreadable)
                unreadable = "could not open " + path + ": " + last_os_error("open").text();
            continue;
        }
        if (!locked_by_agent(file.get()))
            continue;
        // An agent writes its number right after it takes the lock: a locked file without one
        // belongs to an agent that is just starting, and has it a moment later.
        long pid = recorded_pid(file.get());
        for (unsigned waited = 0; pid <= 0 && waited < PID_WRITE_WAIT_MS; waited += POLL_MS) {
            sleep_milliseconds(POLL_MS);
            pid = recorded_pid(file.get());
        }
        if (pid <= 0)
            return std::unexpected(path + " holds no process id");
        sigval value{};
        value.sival_int = STOP_COMMAND_VALUE;
        if (::sigqueue(static_cast<pid_t>(pid), SIGTERM, value) != 0)
            return std::unexpected("could not signal process " + std::to_string(pid) + ": " +
                                   last_os_error("sigqueue").text());
        // The agent publishes before its process ends, so what is read after the end is its last
        // word.
        std::optional<StopProgress> last = read_progress(file.get());
        auto give_up = std::chrono::steady_clock::now() + limit;
        while (locked_by_agent(file.get())) {
            if (const auto now = read_progress(file.get());
                now && (!last || now->progress != last->progress)) {
                give_up = std::chrono::steady_clock::now() + limit;  // its prints are moving
                last = now;
            }
            if (std::chrono::steady_clock::now() >= give_up)
                return StopOutcome::still_running;
            sleep_milliseconds(POLL_MS);
        }
        if (report != nullptr)
            *report = read_progress(file.get()).value_or(StopProgress{});
        return StopOutcome::stopped;
    }
    if (unreadable)
        return std::unexpected(*unreadable);
    return StopOutcome::none_running;
}

void exit_process_now(int status) {
    std::fflush(nullptr);
    ::_exit(status);
}

}  // namespace tavrel::platform
