#include "agent/agent_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <regex>
#include <sstream>
#include <thread>

#include "platform/socket.h"
#include "support/temp_dir.h"

extern char** environ;

namespace tavrel::test {

AgentProcess::AgentProcess(const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment, AgentOutput where,
                           const std::string& program) {
    static int counter = 0;
    output_file_ = "/tmp/tavrel-agent-output-" + std::to_string(getpid()) + "-" +
                   std::to_string(counter++) + ".txt";
    std::vector<std::string> argv_text = {program.empty() ? TAVREL_AGENT_BINARY : program};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    // The child sees this process's environment minus the agent's own variables, plus
    // `environment`.
    std::map<std::string, std::string> merged;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry = *e;
        const auto eq = entry.find('=');
        if (eq == std::string::npos || entry.starts_with("TAVREL_PRINT_AGENT_"))
            continue;
        merged[entry.substr(0, eq)] = entry.substr(eq + 1);
    }
    merged["XDG_STATE_HOME"] = state_.path();
    merged["XDG_CONFIG_HOME"] = state_.file("config");
    for (const auto& [name, value] : environment)
        merged[name] = value;
    std::vector<std::string> env_text;
    for (const auto& [name, value] : merged)
        env_text.push_back(name + "=" + value);
    std::vector<char*> envp;
    for (auto& e : env_text)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    int pipe_ends[2] = {-1, -1};
    if (where == AgentOutput::unread_pipe && ::pipe2(pipe_ends, O_CLOEXEC) == 0) {
        // The smallest pipe the system allows (one page), so a few lines fill it.
        ::fcntl(pipe_ends[1], F_SETPIPE_SZ, 4096);
        posix_spawn_file_actions_adddup2(&actions, pipe_ends[1], 1);
        pipe_read_ = pipe_ends[0];
    } else {
        posix_spawn_file_actions_addopen(&actions, 1, output_file_.c_str(),
                                         O_WRONLY | O_CREAT | O_TRUNC, 0644);
    }
    posix_spawn_file_actions_adddup2(&actions, 1, 2);
    if (posix_spawn(&pid_, argv[0], &actions, nullptr, argv.data(), envp.data()) != 0) {
        pid_ = -1;
    }
    if (pipe_ends[1] >= 0)
        ::close(pipe_ends[1]);
    posix_spawn_file_actions_destroy(&actions);
}

AgentProcess::~AgentProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    ::unlink(output_file_.c_str());
    if (pipe_read_ >= 0)
        ::close(pipe_read_);
}

std::string AgentProcess::drain_pipe() const {
    std::string text;
    char buffer[4096];
    while (pipe_read_ >= 0) {
        pollfd ready{pipe_read_, POLLIN, 0};
        if (::poll(&ready, 1, 0) != 1)
            break;
        const ssize_t n = ::read(pipe_read_, buffer, sizeof buffer);
        if (n <= 0)
            break;
        text.append(buffer, static_cast<std::size_t>(n));
    }
    return text;
}

std::string AgentProcess::output() const {
    return read_file(output_file_);
}

bool AgentProcess::wait_for_output(const std::string& text, int seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (output().find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

bool AgentProcess::wait_until_listening(std::uint16_t port, int seconds) const {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (std::chrono::steady_clock::now() < deadline) {
        if (platform::connect_to_loopback(port))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void AgentProcess::signal(int number) const {
    if (pid_ > 0)
        ::kill(pid_, number);
}

void AgentProcess::kill_now() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
    }
}

Finished AgentProcess::wait_for_exit(int seconds) {
    Finished result;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(seconds);
    while (pid_ > 0 && std::chrono::steady_clock::now() < deadline) {
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            result.exit_status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    result.output = output();
    return result;
}

Finished run_agent(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment) {
    AgentProcess process(arguments, environment);
    return process.wait_for_exit();
}

Finished run_agent_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    AgentProcess process(arguments, environment, AgentOutput::file, program);
    return process.wait_for_exit();
}

std::vector<std::string> log_messages(const std::string& output) {
    static const std::regex stamp(R"(^\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] )");
    std::vector<std::string> lines;
    std::istringstream in(output);
    for (std::string line; std::getline(in, line);) {
        EXPECT_TRUE(std::regex_search(line, stamp)) << line;
        lines.push_back(std::regex_replace(line, stamp, ""));
    }
    return lines;
}

std::uint16_t free_port() {
    platform::start_sockets();
    auto probe = platform::listen_on_loopback(0, 1);
    return probe ? platform::local_port(*probe) : 0;
}

}  // namespace tavrel::test
