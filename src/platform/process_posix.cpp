#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <climits>
#include <utility>

#include "platform/handles_posix.h"
#include "platform/os_error.h"
#include "platform/process.h"

extern char** environ;

namespace tavrel::platform {
namespace {

struct Pipe {
    FileDescriptor read_end;
    FileDescriptor write_end;
};

std::expected<Pipe, int> make_pipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        return std::unexpected(errno);
    }
    return Pipe{FileDescriptor(fds[0]), FileDescriptor(fds[1])};
}

class SpawnActions {
  public:
    SpawnActions() { posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

  private:
    posix_spawn_file_actions_t actions_;
};

// Reaps the child on every path, so no zombie outlives the run.
class Child {
  public:
    explicit Child(pid_t pid) : pid_(pid) {}
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    ~Child() {
        if (pid_ > 0) {
            int ignored = 0;
            while (::waitpid(pid_, &ignored, 0) < 0 && errno == EINTR) {
            }
        }
    }
    std::expected<std::uint32_t, int> wait() {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0) {
            if (errno != EINTR) {
                return std::unexpected(errno);
            }
        }
        pid_ = -1;
        if (WIFEXITED(status)) {
            return static_cast<std::uint32_t>(WEXITSTATUS(status));
        }
        return static_cast<std::uint32_t>(128 + WTERMSIG(status));
    }

  private:
    pid_t pid_;
};

std::vector<char*> argv_for(std::string& program, std::vector<std::string>& arguments) {
    std::vector<char*> argv{program.data()};
    for (auto& argument : arguments) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    return argv;
}

class SpawnAttributes {
  public:
    SpawnAttributes() { posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() { return &attributes_; }

  private:
    posix_spawnattr_t attributes_;
};

std::expected<pid_t, int> spawn(const std::string& program,
                                const std::vector<std::string>& arguments,
                                posix_spawn_file_actions_t* actions, short extra_flags = 0) {
    std::string program_text = program;
    std::vector<std::string> argument_texts = arguments;
    const auto argv = argv_for(program_text, argument_texts);
    // The agent blocks SIGINT and SIGTERM in all its threads (one thread takes them); a child
    // must not inherit that, or it could not be stopped the usual way.
    SpawnAttributes attributes;
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(attributes.get(), &none);
    posix_spawnattr_setflags(attributes.get(),
                             static_cast<short>(POSIX_SPAWN_SETSIGMASK | extra_flags));
    pid_t pid = -1;
    const int error =
        ::posix_spawnp(&pid, program.c_str(), actions, attributes.get(), argv.data(), environ);
    if (error != 0) {
        return std::unexpected(error);
    }
    return pid;
}

}  // namespace

std::expected<CapturedRun, std::string> run_captured(const std::string& program,
                                                     const std::vector<std::string>& arguments) {
    auto out = make_pipe();
    if (!out) {
        return std::unexpected(os_error_text(out.error()));
    }
    auto err = make_pipe();
    if (!err) {
        return std::unexpected(os_error_text(err.error()));
    }
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), out->write_end.get(), 1);
    posix_spawn_file_actions_adddup2(actions.get(), err->write_end.get(), 2);
    const auto pid = spawn(program, arguments, actions.get());
    if (!pid) {
        return std::unexpected(os_error_text(pid.error()));
    }
    Child child(*pid);
    out->write_end.reset();
    err->write_end.reset();

    // On a failure the pipes close before the child is reaped, so a child still writing ends.
    const auto fail = [&](int error) {
        out->read_end.reset();
        err->read_end.reset();
        return std::unexpected(os_error_text(error));
    };
    CapturedRun run;
    std::array<pollfd, 2> fds{pollfd{out->read_end.get(), POLLIN, 0},
                              pollfd{err->read_end.get(), POLLIN, 0}};
    std::array<std::string*, 2> sinks{&run.stdout_bytes, &run.stderr_bytes};
    int open_pipes = 2;
    char buffer[65536];
    while (open_pipes > 0) {
        if (::poll(fds.data(), fds.size(), -1) < 0) {
            if (errno == EINTR) {
                continue;
            }
            return fail(errno);
        }
        for (std::size_t i = 0; i < fds.size(); ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) {
                continue;
            }
            const ssize_t got = ::read(fds[i].fd, buffer, sizeof buffer);
            if (got < 0 && errno == EINTR) {
                continue;
            }
            if (got < 0) {
                return fail(errno);
            }
            if (got == 0) {
                fds[i].fd = -1;  // poll skips negative descriptors
                --open_pipes;
                continue;
            }
            sinks[i]->append(buffer, static_cast<std::size_t>(got));
        }
    }
    const auto exit_code = child.wait();
    if (!exit_code) {
        return std::unexpected(os_error_text(exit_code.error()));
    }
    run.exit_code = *exit_code;
    return run;
}

std::expected<DetachedStart, std::string> start_detached(
    const std::string& program, const std::vector<std::string>& arguments) {
    SpawnActions actions;
    posix_spawn_file_actions_addopen(actions.get(), 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(actions.get(), 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(actions.get(), 1, 2);
    // Its own session: a hang-up of the starter's terminal never reaches it. Left to init when
    // the short-lived starter exits.
    const auto pid = spawn(program, arguments, actions.get(), POSIX_SPAWN_SETSID);
    if (!pid) {
        return std::unexpected(os_error_text(pid.error()));
    }
    return DetachedStart{};
}

std::expected<std::uint32_t, std::string> run_and_wait(const std::string& program,
                                                       const std::vector<std::string>& arguments,
                                                       ChildConsole) {
    const auto pid = spawn(program, arguments, nullptr);
    if (!pid) {
        return std::unexpected(os_error_text(pid.error()));
    }
    Child child(*pid);
    const auto code = child.wait();
    if (!code) {
        return std::unexpected(os_error_text(code.error()));
    }
    return *code;
}

bool script_host_available() {
    return true;
}

std::expected<std::string, std::string> system_tool(std::string_view name) {
    return std::string(name);
}

std::optional<std::string> executable_path() {
    std::string path(PATH_MAX, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", path.data(), path.size());
    if (length <= 0 || static_cast<std::size_t>(length) >= path.size()) {
        return std::nullopt;
    }
    path.resize(static_cast<std::size_t>(length));
    return path;
}

}  // namespace tavrel::platform
