#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// Raw CUPS queues of a test's own (POSIX only), on the scheduler CUPS_SERVER names.
namespace tavrel::test {

// A name no other test process uses: stem, process id and a counter.
std::string unique_queue_name(std::string_view stem);

// A raw queue that forwards every job to 127.0.0.1:sink_port, removed again at the end.
class CupsTestQueue {
  public:
    CupsTestQueue(std::string name, std::uint16_t sink_port);
    // A queue with a device of the test's choice (tavrel-state:/media-empty-error for a printer
    // out of paper, with the backend scripts/cups-test-server.sh installs).
    CupsTestQueue(std::string name, const std::string& device_uri);
    ~CupsTestQueue();
    CupsTestQueue(const CupsTestQueue&) = delete;
    CupsTestQueue& operator=(const CupsTestQueue&) = delete;

    bool created() const { return created_; }
    const std::string& name() const { return name_; }

  private:
    std::string name_;
    bool created_ = false;
};

inline constexpr const char* STATE_BACKEND_PATH = "/usr/lib/cups/backend/tavrel-state";

// The titles of every job (pending or done) the scheduler holds for a queue.
std::vector<std::string> cups_job_titles(const std::string& queue);

// Runs a program (searched in PATH) with these arguments; true when it exited with status 0.
bool run_program(const std::vector<std::string>& arguments);

}  // namespace tavrel::test
