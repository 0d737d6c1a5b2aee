#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "support/temp_dir.h"

namespace tavrel::test {

struct Finished {
    int exit_status = -1;
    std::string output;  // standard output and standard error together
};

// Where the agent's standard output and standard error go.
enum class AgentOutput {
    file,         // collected in a file, read by `output`
    unread_pipe,  // a small pipe that nobody reads until `drain_pipe`, as behind a dead terminal
};

// The real agent binary as a child process, with its output collected in a file.
class AgentProcess {
  public:
    // `program` is the agent binary under test unless named.
    AgentProcess(const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment = {},
                 AgentOutput where = AgentOutput::file, const std::string& program = {});
    ~AgentProcess();
    AgentProcess(const AgentProcess&) = delete;
    AgentProcess& operator=(const AgentProcess&) = delete;

    // Waits (bounded) until the output contains `text`.
    bool wait_for_output(const std::string& text, int seconds = 10) const;
    // Waits (bounded) until the agent accepts connections on `port`: its banner comes first.
    bool wait_until_listening(std::uint16_t port, int seconds = 10) const;
    std::string output() const;
    // Sends the signal to the agent's process.
    void signal(int number) const;
    pid_t pid() const { return pid_; }
    // With AgentOutput::unread_pipe: what the pipe holds now, read without waiting.
    std::string drain_pipe() const;
    // Ends the agent at once with SIGKILL, as a crash or a killed task would.
    void kill_now();
    // Waits (bounded) for the process to end by itself.
    Finished wait_for_exit(int seconds = 10);

  private:
    // The agent's state folder (its job-id journal, its log) and its configuration folder (its
    // auto-start) unless the test names others: never the user's.
    TempDir state_;
    pid_t pid_ = -1;
    std::string output_file_;
    int pipe_read_ = -1;
};

// Runs the agent to its end (for modes that exit by themselves).
Finished run_agent(const std::vector<std::string>& arguments,
                   const std::map<std::string, std::string>& environment = {});
// The same with a copy of the agent elsewhere.
Finished run_agent_program(const std::string& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment);

std::uint16_t free_port();

// The job-log messages in an agent's output, without their time stamps.
std::vector<std::string> log_messages(const std::string& output);

}  // namespace tavrel::test
