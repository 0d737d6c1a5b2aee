#include "support/cups_queue.h"

#include <cups/cups.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

extern char** environ;

namespace tavrel::test {

std::string unique_queue_name(std::string_view stem) {
    static std::atomic<unsigned> counter{0};
    return std::string(stem) + "_" + std::to_string(::getpid()) + "_" +
           std::to_string(counter.fetch_add(1));
}

bool run_program(const std::vector<std::string>& arguments) {
    std::vector<char*> argv;
    for (const std::string& argument : arguments) {
        argv.push_back(const_cast<char*>(argument.c_str()));
    }
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    pid_t child = 0;
    const int spawned = posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (spawned != 0) {
        return false;
    }
    int status = 0;
    while (::waitpid(child, &status, 0) < 0) {
        if (errno != EINTR) {
            return false;
        }
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

CupsTestQueue::CupsTestQueue(std::string name, std::uint16_t sink_port) : name_(std::move(name)) {
    created_ = run_program(
        {"lpadmin", "-p", name_, "-E", "-v", "socket://127.0.0.1:" + std::to_string(sink_port)});
}

CupsTestQueue::CupsTestQueue(std::string name, const std::string& device_uri)
    : name_(std::move(name)) {
    created_ = run_program({"lpadmin", "-p", name_, "-E", "-v", device_uri});
}

CupsTestQueue::~CupsTestQueue() {
    if (created_) {
        run_program({"lpadmin", "-x", name_});
    }
}

std::vector<std::string> cups_job_titles(const std::string& queue) {
    cups_job_t* jobs = nullptr;
    const int count = cupsGetJobs2(CUPS_HTTP_DEFAULT, &jobs, queue.c_str(), 0, CUPS_WHICHJOBS_ALL);
    std::vector<std::string> titles;
    for (int i = 0; i < count; ++i) {
        titles.emplace_back(jobs[i].title != nullptr ? jobs[i].title : "");
    }
    cupsFreeJobs(count, jobs);
    return titles;
}

}  // namespace tavrel::test
