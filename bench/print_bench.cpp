// Print-path figures of the real agent binary, each beside a reference measured in the same run:
//   latency   2 KiB receipts: request's last byte -> job's first byte at a sink (reference: a
//             direct connection to the sink), and -> the answer, minus the 150 ms wait
//             (references: a direct connection that sends and waits until the sink's stack has
//             acknowledged every byte; and the same request answered by a minimal relay that
//             sends, waits for the acknowledgement and the same 150 ms, and answers)
//   large     4 MiB bodies end to end (agent time without the 150 ms wait; reference: the same
//             bytes sent straight to the sink), and the agent's peak memory for one such job
//   checked   2 KiB receipts with "checkStatus": request's last byte -> job's first byte at a sink
//             that answers the status requests (reference: the same jobs without the check),
//             and the answer's time after the last byte reached the sink (delivery confirmation)
//   clients   16 clients printing at once to one sink: every job whole, none refused
//   memory    64 concurrent maximum-size requests of several kinds: the agent's peak memory
//   journal   2 KiB receipts with and without a "jobId", alternating (the id costs two journal
//             records, the first flushed before the first byte), one at a time and sixteen at
//             once; reference: appending one record with and without fdatasync in the journal's
//             folder
// Usage: tavrel_print_bench AGENT-BINARY [--seconds N] [--only NAME]
// The agent's job-id journal goes to a fresh folder below the working directory (so on the same
// kind of disk as a user's state folder, not a tmpfs), removed at the end.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "platform/socket.h"

extern char** environ;

namespace {

std::string journal_folder;  // set in main

using Clock = std::chrono::steady_clock;
using tavrel::platform::Socket;
namespace platform = tavrel::platform;

double ms(Clock::duration d) {
    return std::chrono::duration<double, std::milli>(d).count();
}

double percentile(std::vector<double> values, double p) {
    if (values.empty())
        return 0;
    std::ranges::sort(values);
    return values[static_cast<std::size_t>(p * static_cast<double>(values.size() - 1))];
}

std::string base64(std::string_view bytes) {
    static constexpr char A[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 2 < bytes.size(); i += 3) {
        const unsigned n = (unsigned(std::uint8_t(bytes[i])) << 16) |
                           (unsigned(std::uint8_t(bytes[i + 1])) << 8) | std::uint8_t(bytes[i + 2]);
        out += A[(n >> 18) & 63];
        out += A[(n >> 12) & 63];
        out += A[(n >> 6) & 63];
        out += A[n & 63];
    }
    if (i < bytes.size()) {
        unsigned n = unsigned(std::uint8_t(bytes[i])) << 16;
        if (i + 1 < bytes.size())
            n |= unsigned(std::uint8_t(bytes[i + 1])) << 8;
        out += A[(n >> 18) & 63];
        out += A[(n >> 12) & 63];
        out += i + 1 < bytes.size() ? A[(n >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

std::string random_bytes(std::size_t count, std::mt19937& random) {
    std::string bytes(count, '\0');
    for (char& b : bytes)
        b = static_cast<char>(random());
    return bytes;
}

// A raw TCP printer in this process: records each connection's bytes and when they came.
class Sink {
  public:
    struct Job {
        std::string bytes;
        Clock::time_point first_byte;
        Clock::time_point last_byte;
        Clock::time_point first_job_byte;  // the first byte after the status requests, if any
    };

    // `answers_status`: replies "ready" to each ESC/POS status request (DLE EOT n), as a printer
    // that reports its status does.
    explicit Sink(bool answers_status = false) : answers_status_(answers_status) {
        auto listener = platform::listen_on_loopback(0, 256);
        if (!listener) {
            std::fprintf(stderr, "sink: %s\n", listener.error().text().c_str());
            std::exit(1);
        }
        listener_ = std::move(*listener);
        port_ = platform::local_port(listener_);
        std::thread([this] { accept_loop(); }).detach();
    }
    std::uint16_t port() const { return port_; }

    std::vector<Job> take_jobs(std::size_t at_least, std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        done_.wait_for(lock, timeout, [&] { return jobs_.size() >= at_least; });
        return std::exchange(jobs_, {});
    }

  private:
    void accept_loop() {
        while (true) {
            auto connection = platform::accept_connection(listener_);
            if (!connection)
                continue;
            std::thread([this, c = std::make_shared<Socket>(std::move(*connection))] {
                Job job;
                std::vector<char> buffer(256 * 1024);
                const std::size_t requests = answers_status_ ? 9 : 0;
                while (true) {
                    auto n = platform::receive_some(*c, buffer);
                    if (!n || *n == 0)
                        break;
                    const auto now = Clock::now();
                    if (job.bytes.empty())
                        job.first_byte = now;
                    if (job.bytes.size() <= requests && job.bytes.size() + *n > requests)
                        job.first_job_byte = now;
                    job.last_byte = now;
                    job.bytes.append(buffer.data(), *n);
                    // A reply for every complete request in what arrived (each request comes
                    // whole, one at a time).
                    if (answers_status_) {
                        const std::string_view got(buffer.data(), *n);
                        for (std::size_t at = got.find("\x10\x04"); at != std::string_view::npos;
                             at = got.find("\x10\x04", at + 2)) {
                            (void)platform::send_all(*c, std::string_view("\x12", 1));
                        }
                    }
                }
                const std::lock_guard lock(mutex_);
                jobs_.push_back(std::move(job));
                done_.notify_all();
            }).detach();
        }
    }

    bool answers_status_ = false;
    Socket listener_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::condition_variable done_;
    std::vector<Job> jobs_;
};

struct Agent {
    pid_t pid = -1;
    std::uint16_t port = 0;
    ~Agent() {
        if (pid > 0) {
            kill(pid, SIGTERM);
            waitpid(pid, nullptr, 0);
        }
    }
};

long status_kib(pid_t pid, const std::string& key) {
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        if (line.starts_with(key + ":"))
            return std::stol(line.substr(key.size() + 1));
    }
    return -1;
}

void reset_peak(pid_t pid) {
    std::ofstream("/proc/" + std::to_string(pid) + "/clear_refs") << "5";
}

struct Answer {
    int status = 0;
    Clock::time_point sent;      // the request's last byte handed to the system
    Clock::time_point answered;  // the whole answer read
};

Answer round_trip(std::uint16_t port, std::string_view request) {
    Answer answer;
    auto socket = platform::connect_to_loopback(port);
    if (!socket)
        return answer;
    if (!platform::set_io_timeouts(*socket, std::chrono::seconds(60), std::chrono::seconds(60)))
        return answer;  // counted as unanswered, like a refused connection
    (void)platform::send_all(*socket, request);
    answer.sent = Clock::now();
    std::string received;
    char buffer[4096];
    while (true) {
        auto n = platform::receive_some(*socket, buffer);
        if (!n || *n == 0)
            break;
        received.append(buffer, *n);
    }
    answer.answered = Clock::now();
    if (received.size() >= 12)
        answer.status = std::stoi(received.substr(9, 3));
    return answer;
}

std::string http_post(std::uint16_t port, std::string_view origin, std::string_view body,
                      std::size_t announced = 0) {
    return "POST /print HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
           "\r\nOrigin: " + std::string(origin) + "\r\nContent-Type: application/json\r\n" +
           "Content-Length: " + std::to_string(announced != 0 ? announced : body.size()) +
           "\r\n\r\n" + std::string(body);
}

std::string print_body(std::uint16_t sink_port, std::string_view data, bool check = false) {
    return "{\"printer\":{\"ip\":\"127.0.0.1\",\"port\":" + std::to_string(sink_port) +
           "},\"docName\":\"bench\",\"dataBase64\":\"" + base64(data) + "\"" +
           (check ? ",\"checkStatus\":true}" : "}");
}

Agent start_agent(const std::string& binary) {
    Agent agent;
    auto probe = platform::listen_on_loopback(0, 1);
    agent.port = platform::local_port(*probe);
    probe->close();
    const std::string port = std::to_string(agent.port);
    std::vector<std::string> args = {binary,      "--port",
                                     port,        "--quiet",
                                     "--journal", journal_folder + "/job-ids-" + port + ".journal"};
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    if (posix_spawn(&agent.pid, binary.c_str(), nullptr, nullptr, argv.data(), environ) != 0) {
        std::perror("posix_spawn");
        std::exit(1);
    }
    for (int i = 0; i < 100; ++i) {
        if (platform::connect_to_loopback(agent.port))
            break;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    std::this_thread::sleep_for(std::chrono::seconds(1));
    return agent;
}

// The least a program can do for the same answer: take the request over loopback, send the
// receipt's bytes (given to it ready, so no parsing or decoding) to the sink, wait until the
// sink's stack acknowledged them, wait the same 150 ms, and answer. One connection at a time, on
// a thread of its own, as the agent serves each request on one.
class Relay {
  public:
    explicit Relay(std::uint16_t sink_port) : sink_port_(sink_port) {
        auto listener = platform::listen_on_loopback(0, 16);
        if (!listener) {
            std::fprintf(stderr, "relay: cannot listen\n");
            std::exit(1);
        }
        listener_ = std::move(*listener);
        port_ = platform::local_port(listener_);
        std::thread([this] { serve(); }).detach();
    }
    std::uint16_t port() const { return port_; }
    // The bytes to send for the next request.
    void set_receipt(std::string data) {
        const std::lock_guard lock(mutex_);
        receipt_ = std::move(data);
    }

  private:
    void serve() {
        std::string request;
        char buffer[16384];
        while (true) {
            auto page = platform::accept_connection(listener_);
            if (!page)
                continue;
            request.clear();
            std::size_t wanted = std::string::npos;
            while (request.size() < wanted) {
                auto n = platform::receive_some(*page, buffer);
                if (!n || *n == 0)
                    break;
                request.append(buffer, *n);
                const auto head_end = request.find("\r\n\r\n");
                const auto length = request.find("Content-Length: ");
                if (head_end != std::string::npos && length != std::string::npos)
                    wanted = head_end + 4 + std::stoul(request.substr(length + 16));
            }
            std::string data;
            {
                const std::lock_guard lock(mutex_);
                data = receipt_;
            }
            {
                auto printer = platform::connect_to_loopback(sink_port_);
                if (!printer)
                    continue;
                (void)platform::send_all(*printer, data);
                while (platform::unacknowledged_bytes(*printer, 0, data.size()).value_or(0) > 0)
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                std::this_thread::sleep_for(std::chrono::milliseconds(150));
            }
            (void)platform::send_all(
                *page,
                "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                "11\r\nConnection: close\r\n\r\n{\"ok\":true}");
        }
    }

    std::uint16_t sink_port_;
    Socket listener_;
    std::uint16_t port_ = 0;
    std::mutex mutex_;
    std::string receipt_;
};

void latency(const Agent& agent, Sink& sink, std::mt19937& random) {
    constexpr int ROUNDS = 300;
    std::vector<double> through_agent;
    std::vector<double> agent_answer;
    std::vector<double> direct;
    std::vector<double> direct_acknowledged;
    std::vector<double> relay_answer;
    Relay relay(sink.port());
    int failures = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        const std::string data = random_bytes(2048, random);
        const Answer a = round_trip(agent.port, http_post(agent.port, "http://localhost:3000",
                                                          print_body(sink.port(), data)));
        auto jobs = sink.take_jobs(1, std::chrono::seconds(10));
        if (a.status != 200 || jobs.size() != 1 || jobs[0].bytes != data) {
            ++failures;
            continue;
        }
        through_agent.push_back(ms(jobs[0].first_byte - a.sent));
        agent_answer.push_back(ms(a.answered - a.sent) - 150.0);

        auto start = Clock::now();
        {
            auto socket = platform::connect_to_loopback(sink.port());
            (void)platform::send_all(*socket, data);
        }
        jobs = sink.take_jobs(1, std::chrono::seconds(10));
        if (jobs.size() == 1)
            direct.push_back(ms(jobs[0].first_byte - start));

        // What the agent's answer has to wait for at least: connect, send, and the sink's stack
        // acknowledging every byte, watched as closely as a program can (a busy loop).
        start = Clock::now();
        {
            auto socket = platform::connect_to_loopback(sink.port());
            (void)platform::send_all(*socket, data);
            while (platform::unacknowledged_bytes(*socket, 0, data.size()).value_or(0) > 0)
                std::this_thread::yield();
            direct_acknowledged.push_back(ms(Clock::now() - start));
        }
        jobs = sink.take_jobs(1, std::chrono::seconds(10));
        if (jobs.size() != 1 || jobs[0].bytes != data)
            direct_acknowledged.pop_back();

        relay.set_receipt(data);
        const Answer r = round_trip(relay.port(), http_post(relay.port(), "http://localhost:3000",
                                                            print_body(sink.port(), data)));
        jobs = sink.take_jobs(1, std::chrono::seconds(10));
        if (r.status == 200 && jobs.size() == 1 && jobs[0].bytes == data)
            relay_answer.push_back(ms(r.answered - r.sent) - 150.0);
    }
    std::printf("\n## latency: 2 KiB receipt, request's last byte -> (%d jobs)\n\n", ROUNDS);
    std::printf("| path | median ms | p90 ms | p99 ms |\n|---|---|---|---|\n");
    const auto row = [](const char* name, const std::vector<double>& values) {
        std::printf("| %s | %.3f | %.3f | %.3f |\n", name, percentile(values, 0.5),
                    percentile(values, 0.9), percentile(values, 0.99));
    };
    row("through the agent: first byte at the sink", through_agent);
    row("reference: connect + send straight to the sink, first byte at the sink", direct);
    row("through the agent: answer read, minus the 150 ms wait", agent_answer);
    row("reference: connect + send straight to the sink + every byte acknowledged",
        direct_acknowledged);
    row("reference: the same request to a minimal relay (send, acknowledged, 150 ms, answer), "
        "minus the 150 ms wait",
        relay_answer);
    std::printf(
        "\nagent/reference, medians: first byte %.2f x, answer %.2f x the busy loop, "
        "%.2f x the relay; failed jobs: %d\n",
        percentile(through_agent, 0.5) / percentile(direct, 0.5),
        percentile(agent_answer, 0.5) / percentile(direct_acknowledged, 0.5),
        percentile(agent_answer, 0.5) / percentile(relay_answer, 0.5), failures);
}

void checked(const Agent& agent, std::mt19937& random) {
    constexpr int ROUNDS = 200;
    constexpr std::string_view REQUESTS = "\x10\x04\x01\x10\x04\x02\x10\x04\x04";
    Sink sink(true);
    // Alternating, so that both kinds see the same machine.
    std::vector<double> unchecked_first;
    std::vector<double> checked_first;
    std::vector<double> unchecked_confirm;
    std::vector<double> checked_answer;
    int failures = 0;
    for (int i = 0; i < 2 * ROUNDS; ++i) {
        const bool check = i % 2 == 1;
        const std::string data = random_bytes(2048, random);
        const Answer a = round_trip(agent.port, http_post(agent.port, "http://localhost:3000",
                                                          print_body(sink.port(), data, check)));
        auto jobs = sink.take_jobs(1, std::chrono::seconds(10));
        const std::string expected =
            check ? std::string(REQUESTS) + data + std::string(REQUESTS) : data;
        if (a.status != 200 || jobs.size() != 1 || jobs[0].bytes != expected) {
            if (failures++ == 0)
                std::fprintf(stderr, "checked: status %d, %zu jobs, %zu bytes of %zu\n", a.status,
                             jobs.size(), jobs.empty() ? 0 : jobs[0].bytes.size(), expected.size());
            continue;
        }
        if (check) {
            checked_first.push_back(ms(jobs[0].first_job_byte - a.sent));
            checked_answer.push_back(ms(a.answered - a.sent) - 150.0);
        } else {
            unchecked_first.push_back(ms(jobs[0].first_byte - a.sent));
            // The answer waits for the printer's acknowledgement of the last byte, then 150 ms.
            unchecked_confirm.push_back(ms(a.answered - jobs[0].last_byte) - 150.0);
        }
    }
    std::printf(
        "\n## checked: 2 KiB receipts with and without \"checkStatus\", %d of each, to a "
        "sink that answers the status requests\n\n",
        ROUNDS);
    std::printf("| measure | median ms | p90 ms | p99 ms |\n|---|---|---|---|\n");
    const auto row = [](const char* name, const std::vector<double>& values) {
        std::printf("| %s | %.3f | %.3f | %.3f |\n", name, percentile(values, 0.5),
                    percentile(values, 0.9), percentile(values, 0.99));
    };
    row("checked: request's last byte -> job's first byte at the sink", checked_first);
    row("reference, unchecked: request's last byte -> job's first byte at the sink",
        unchecked_first);
    row("unchecked: last byte at the sink -> answer read, minus the 150 ms wait",
        unchecked_confirm);
    row("checked: request's last byte -> answer read, minus the 150 ms wait", checked_answer);
    std::printf("\nfailed jobs: %d\n", failures);
}

// Writing `bytes` of freshly mapped memory: what the agent pays in page faults for each large
// buffer it allocates (a body, its decoded text, the print data), since such blocks are mapped
// for the job and given back to the system afterwards.
double fresh_memory_ms(std::size_t bytes) {
    const auto start = Clock::now();
    void* block = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (block == MAP_FAILED)
        return -1;
    std::memset(block, 1, bytes);
    munmap(block, bytes);
    return ms(Clock::now() - start);
}

void large(const Agent& agent, Sink& sink, std::mt19937& random) {
    constexpr int ROUNDS = 10;
    // 3 MiB of data is a 4 MiB Base64 text: the largest body the agent takes.
    const std::string data = random_bytes(3 * 1024 * 1024 - 1024, random);
    const std::string request =
        http_post(agent.port, "http://localhost:3000", print_body(sink.port(), data));
    std::vector<double> agent_ms;
    std::vector<double> to_last_byte;
    std::vector<double> reference;
    std::vector<double> fresh_memory;
    long peak_over_idle = 0;
    const long idle = status_kib(agent.pid, "VmRSS");
    int failures = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        reset_peak(agent.pid);
        const long before = status_kib(agent.pid, "VmRSS");
        const Answer a = round_trip(agent.port, request);
        peak_over_idle = std::max(peak_over_idle, status_kib(agent.pid, "VmHWM") - before);
        auto jobs = sink.take_jobs(1, std::chrono::seconds(10));
        if (a.status != 200 || jobs.size() != 1 || jobs[0].bytes != data) {
            ++failures;
            continue;
        }
        agent_ms.push_back(ms(a.answered - a.sent) - 150.0);
        to_last_byte.push_back(ms(jobs[0].last_byte - a.sent));

        const auto start = Clock::now();
        {
            auto socket = platform::connect_to_loopback(sink.port());
            (void)platform::send_all(*socket, data);
        }
        jobs = sink.take_jobs(1, std::chrono::seconds(10));
        if (jobs.size() == 1)
            reference.push_back(ms(jobs[0].last_byte - start));
        fresh_memory.push_back(fresh_memory_ms(request.size() * 2 + data.size()));
    }
    std::printf("\n## large: %zu-byte body (%zu bytes of data), %d jobs\n\n", request.size(),
                data.size(), ROUNDS);
    std::printf("| measure | median ms | max ms |\n|---|---|---|\n");
    std::printf(
        "| agent time: last request byte -> answer read, minus the 150 ms wait | %.2f | %.2f |\n",
        percentile(agent_ms, 0.5), percentile(agent_ms, 1.0));
    std::printf("| last request byte -> last byte at the sink | %.2f | %.2f |\n",
                percentile(to_last_byte, 0.5), percentile(to_last_byte, 1.0));
    std::printf("| reference: the data sent straight to the sink | %.2f | %.2f |\n",
                percentile(reference, 0.5), percentile(reference, 1.0));
    std::printf(
        "| reference: writing fresh memory the size of body + text + data | %.2f | %.2f |\n",
        percentile(fresh_memory, 0.5), percentile(fresh_memory, 1.0));
    std::printf(
        "\nidle VmRSS %.1f MiB; highest VmHWM above the VmRSS before a job: %.1f MiB "
        "(%.2f x the body); failed jobs: %d\n",
        idle / 1024.0, peak_over_idle / 1024.0,
        static_cast<double>(peak_over_idle) * 1024.0 / static_cast<double>(request.size()),
        failures);
}

void clients(const Agent& agent, Sink& sink, int seconds) {
    constexpr int CLIENTS = 16;
    std::map<int, int> statuses;
    std::mutex mutex;
    std::vector<std::string> sent;
    const auto stop = Clock::now() + std::chrono::seconds(seconds);
    std::vector<std::thread> threads;
    for (int c = 0; c < CLIENTS; ++c) {
        threads.emplace_back([&, c] {
            std::mt19937 random(static_cast<unsigned>(c));
            while (Clock::now() < stop) {
                const std::string data = random_bytes(2048, random);
                const Answer a = round_trip(
                    agent.port,
                    http_post(agent.port, "http://localhost:3000", print_body(sink.port(), data)));
                const std::lock_guard lock(mutex);
                ++statuses[a.status];
                if (a.status == 200)
                    sent.push_back(data);
            }
        });
    }
    for (auto& t : threads)
        t.join();
    auto jobs = sink.take_jobs(sent.size(), std::chrono::seconds(30));
    std::vector<std::string> received;
    for (auto& job : jobs)
        received.push_back(std::move(job.bytes));
    std::ranges::sort(received);
    std::ranges::sort(sent);
    std::printf("\n## clients: %d clients posting 2 KiB jobs to one sink for %d s\n\n", CLIENTS,
                seconds);
    std::printf("answers:");
    for (const auto& [status, count] : statuses)
        std::printf(" %d x %d", count, status);
    std::printf("\njobs at the sink: %zu, identical to the jobs answered 200: %s (%.0f jobs/s)\n",
                received.size(), received == sent ? "yes" : "NO",
                static_cast<double>(sent.size()) / seconds);
}

void memory(const std::string& binary, std::mt19937& random) {
    constexpr int CONNECTIONS = 64;
    constexpr std::size_t MAX = 4194304;
    Sink sink;
    const std::string data = random_bytes(MAX / 4 * 3 - 200, random);
    struct Kind {
        const char* name;
        std::string origin;
        std::string body;
        bool trickle = false;
    };
    std::string numbers;
    while (numbers.size() + 2 < MAX - 12)
        numbers += "0,";
    std::vector<Kind> kinds = {
        {"valid 4 MiB Base64 jobs to a sink", "http://localhost:3000",
         print_body(sink.port(), data)},
        {"4 MiB of 0xFF bytes (invalid UTF-8)", "http://localhost:3000", std::string(MAX, '\xFF')},
        {"4 MiB of [ (nesting)", "http://localhost:3000", std::string(MAX, '[')},
        {"4 MiB number array {\"data\":[0,0,...]} without printer", "http://localhost:3000",
         "{\"data\":[" + numbers + "0]}"},
        {"valid jobs from a refused origin", "https://evil.example", print_body(sink.port(), data)},
        {"4 MiB announced, one byte every 100 ms for 3 s", "http://localhost:3000", "", true},
    };
    std::printf("\n## memory: %d concurrent maximum-size requests per kind, a fresh agent each\n\n",
                CONNECTIONS);
    std::printf("| kind | idle VmRSS MiB | peak VmHWM MiB | answers |\n|---|---|---|---|\n");
    for (const Kind& kind : kinds) {
        Agent agent = start_agent(binary);
        const long idle = status_kib(agent.pid, "VmRSS");
        const std::string head_and_body =
            http_post(agent.port, kind.origin, kind.body, kind.trickle ? MAX : 0);
        std::map<int, int> statuses;
        std::mutex mutex;
        std::vector<std::thread> threads;
        for (int i = 0; i < CONNECTIONS; ++i) {
            threads.emplace_back([&] {
                int status = 0;
                if (kind.trickle) {
                    auto socket = platform::connect_to_loopback(agent.port);
                    if (socket) {
                        (void)platform::send_all(*socket, head_and_body);
                        for (int b = 0; b < 30; ++b) {
                            std::this_thread::sleep_for(std::chrono::milliseconds(100));
                            (void)platform::send_all(*socket, "0");
                        }
                    }
                } else {
                    status = round_trip(agent.port, head_and_body).status;
                }
                const std::lock_guard lock(mutex);
                ++statuses[status];
            });
        }
        for (auto& t : threads)
            t.join();
        std::this_thread::sleep_for(std::chrono::milliseconds(300));
        std::string answers;
        for (const auto& [status, count] : statuses)
            answers += std::to_string(count) + " x " +
                       (status == 0 ? std::string("closed unanswered") : std::to_string(status)) +
                       " ";
        std::printf("| %s | %.1f | %.1f | %s|\n", kind.name, idle / 1024.0,
                    status_kib(agent.pid, "VmHWM") / 1024.0, answers.c_str());
        (void)sink.take_jobs(0, std::chrono::seconds(0));
    }
}

// What a job id costs: the same 2 KiB receipt with and without one, alternating, so drift of the
// machine falls on both alike.
void journal(const Agent& agent, Sink& sink, std::mt19937& random) {
    constexpr int ROUNDS = 400;
    std::vector<double> first_byte[2];
    std::vector<double> answer[2];
    int failures = 0;
    for (int i = 0; i < ROUNDS; ++i) {
        const int with_id = i % 2;
        const std::string data = random_bytes(2048, random);
        std::string body = print_body(sink.port(), data);
        if (with_id)
            body.insert(body.size() - 1, ",\"jobId\":\"bench-" + std::to_string(i) + "\"");
        const Answer a =
            round_trip(agent.port, http_post(agent.port, "http://localhost:3000", body));
        auto jobs = sink.take_jobs(1, std::chrono::seconds(10));
        if (a.status != 200 || jobs.size() != 1 || jobs[0].bytes != data) {
            ++failures;
            continue;
        }
        first_byte[with_id].push_back(ms(jobs[0].first_byte - a.sent));
        answer[with_id].push_back(ms(a.answered - a.sent));
    }
    // Sixteen jobs at once, in bursts alternating with and without ids: the "sending" records of
    // a burst share a flush or two (group commit) instead of queueing for sixteen.
    constexpr int BURSTS = 40;
    constexpr int AT_ONCE = 16;
    std::vector<double> burst_first_byte[2];
    for (int b = 0; b < BURSTS; ++b) {
        const int with_id = b % 2;
        std::mutex mutex;
        std::map<std::string, Clock::time_point> sent_at;
        std::vector<std::thread> threads;
        for (int c = 0; c < AT_ONCE; ++c) {
            threads.emplace_back([&, c] {
                std::mt19937 own(static_cast<unsigned>(b * AT_ONCE + c));
                const std::string data = random_bytes(2048, own);
                std::string body = print_body(sink.port(), data);
                if (with_id) {
                    body.insert(body.size() - 1, ",\"jobId\":\"burst-" + std::to_string(b) + "-" +
                                                     std::to_string(c) + "\"");
                }
                const Answer a =
                    round_trip(agent.port, http_post(agent.port, "http://localhost:3000", body));
                const std::lock_guard lock(mutex);
                if (a.status == 200)
                    sent_at[data] = a.sent;
                else
                    ++failures;
            });
        }
        for (auto& thread : threads)
            thread.join();
        for (const auto& job : sink.take_jobs(sent_at.size(), std::chrono::seconds(10))) {
            const auto found = sent_at.find(job.bytes);
            if (found != sent_at.end())
                burst_first_byte[with_id].push_back(ms(job.first_byte - found->second));
        }
    }

    // The same record size the agent writes, appended to a file in the journal's folder.
    std::vector<double> append_only;
    std::vector<double> append_flushed;
    const std::string probe = journal_folder + "/probe.journal";
    const int fd = ::open(probe.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
    const std::string record =
        "P 1766000000000 +http://localhost:3000 bench-123 tcp 2048 0123abcd\n";
    for (int i = 0; i < ROUNDS / 2 && fd >= 0; ++i) {
        auto start = Clock::now();
        (void)!::write(fd, record.data(), record.size());
        append_only.push_back(ms(Clock::now() - start));
        start = Clock::now();
        (void)!::write(fd, record.data(), record.size());
        ::fdatasync(fd);
        append_flushed.push_back(ms(Clock::now() - start));
    }
    if (fd >= 0)
        ::close(fd);
    ::unlink(probe.c_str());

    std::printf("\n## journal: 2 KiB receipts with and without a jobId, alternating (%d jobs)\n\n",
                ROUNDS);
    std::printf(
        "| job | to first byte at the sink: median ms | p90 ms | to the answer: median ms "
        "| p90 ms |\n|---|---|---|---|---|\n");
    for (const int with_id : {0, 1}) {
        std::printf("| %s | %.3f | %.3f | %.3f | %.3f |\n",
                    with_id ? "with a jobId (journalled)" : "without a jobId",
                    percentile(first_byte[with_id], 0.5), percentile(first_byte[with_id], 0.9),
                    percentile(answer[with_id], 0.5), percentile(answer[with_id], 0.9));
    }
    std::printf(
        "\nmedian cost of the id: %+.3f ms to the first byte, %+.3f ms to the answer; "
        "failed jobs: %d\n",
        percentile(first_byte[1], 0.5) - percentile(first_byte[0], 0.5),
        percentile(answer[1], 0.5) - percentile(answer[0], 0.5), failures);
    std::printf(
        "\n| %d jobs at once, %d bursts alternating | to first byte at the sink: median ms | p90 "
        "ms | max ms |\n|---|---|---|---|\n",
        AT_ONCE, BURSTS);
    for (const int with_id : {0, 1}) {
        std::printf("| %s | %.3f | %.3f | %.3f |\n",
                    with_id ? "with a jobId (journalled)" : "without a jobId",
                    percentile(burst_first_byte[with_id], 0.5),
                    percentile(burst_first_byte[with_id], 0.9),
                    percentile(burst_first_byte[with_id], 1.0));
    }
    std::printf(
        "\n| reference: one journal record in the journal's folder | median ms | p90 ms | "
        "p99 ms |\n|---|---|---|---|\n");
    std::printf("| write | %.4f | %.4f | %.4f |\n", percentile(append_only, 0.5),
                percentile(append_only, 0.9), percentile(append_only, 0.99));
    std::printf("| write + fdatasync | %.4f | %.4f | %.4f |\n", percentile(append_flushed, 0.5),
                percentile(append_flushed, 0.9), percentile(append_flushed, 0.99));
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s AGENT-BINARY [--seconds N] [--only NAME]\n", argv[0]);
        return 2;
    }
    signal(SIGPIPE, SIG_IGN);
    const std::string binary = argv[1];
    int seconds = 10;
    std::string only;
    for (int i = 2; i + 1 < argc; i += 2) {
        if (std::string(argv[i]) == "--seconds")
            seconds = std::stoi(argv[i + 1]);
        else if (std::string(argv[i]) == "--only")
            only = argv[i + 1];
    }
    const auto wanted = [&](const char* name) { return only.empty() || only == name; };
    std::mt19937 random(42);
    char folder[] = "tavrel-bench-journal-XXXXXX";
    if (::mkdtemp(folder) == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    journal_folder = std::string(get_current_dir_name()) + "/" + folder;
    if (wanted("checked")) {
        Agent agent = start_agent(binary);
        checked(agent, random);
    }
    if (wanted("latency") || wanted("large") || wanted("clients") || wanted("journal")) {
        Agent agent = start_agent(binary);
        Sink sink;
        if (wanted("latency"))
            latency(agent, sink, random);
        if (wanted("large"))
            large(agent, sink, random);
        if (wanted("clients"))
            clients(agent, sink, seconds);
        if (wanted("journal"))
            journal(agent, sink, random);
    }
    if (wanted("memory"))
        memory(binary, random);
    // The agents are gone; their journals and locks go with the folder.
    const std::string remove = "rm -rf -- '" + journal_folder + "'";
    return std::system(remove.c_str()) == 0 ? 0 : 1;
}
