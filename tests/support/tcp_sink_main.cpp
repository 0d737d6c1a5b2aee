// A raw TCP printer stand-in for process tests, the browser test, the Wine tests and benchmarks:
//   tavrel_tcp_sink --port N --dir DIR [--stop-reading] [--status STATE]
// prints "listening on PORT" once ready and writes each connection's bytes to DIR/job-NNNNNN.bin
// when the connection ends. --status answers the ESC/POS status requests like a printer that is
// ready, paper-low, paper-out, cover-open, offline, with garbage, or out of paper with three bytes
// to the first request (several-bytes) (default: silent). Ends on SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/tcp_sink.h"

namespace {

int usage() {
    std::cerr << "usage: tavrel_tcp_sink --port N --dir DIR [--stop-reading] [--status "
                 "silent|ready|paper-low|paper-out|cover-open|offline|garbage|several-bytes]\n";
    return 2;
}

std::string job_name(unsigned number) {
    char digits[16];
    std::snprintf(digits, sizeof digits, "%06u", number);
    return std::string("job-") + digits + ".bin";
}

// Written under a temporary name and renamed, so that a reader never sees half a job.
void store_job(const std::string& dir, unsigned number, const std::string& bytes) {
    const std::string final_path = dir + "/" + job_name(number);
    const std::string temporary_path = dir + "/." + job_name(number) + ".part";
    {
        std::ofstream out(temporary_path, std::ios::binary | std::ios::trunc);
        out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
        if (!out) {
            std::cerr << "tavrel_tcp_sink: cannot write " << temporary_path << "\n";
            return;
        }
    }
    if (std::rename(temporary_path.c_str(), final_path.c_str()) != 0) {
        std::cerr << "tavrel_tcp_sink: cannot rename " << temporary_path << "\n";
    }
}

}  // namespace

int main(int argc, char** argv) {
    long port = -1;
    std::string dir;
    tavrel::test::SinkOptions options;
    for (int i = 1; i < argc; ++i) {
        const std::string_view argument = argv[i];
        if (argument == "--port" && i + 1 < argc) {
            const std::string_view value = argv[++i];
            const auto [end, error] =
                std::from_chars(value.data(), value.data() + value.size(), port);
            if (error != std::errc() || end != value.data() + value.size() || port < 0 ||
                port > 65535) {
                return usage();
            }
        } else if (argument == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (argument == "--stop-reading") {
            options.mode = tavrel::test::SinkMode::stop_reading;
        } else if (argument == "--status" && i + 1 < argc) {
            const auto state = tavrel::test::status_answer_named(argv[++i]);
            if (!state) {
                return usage();
            }
            options.status = *state;
        } else {
            return usage();
        }
    }
    if (port < 0 || dir.empty()) {
        return usage();
    }

    // Blocked before any thread starts, so every thread inherits the mask and sigwait gets them.
    sigset_t stop_signals;
    sigemptyset(&stop_signals);
    sigaddset(&stop_signals, SIGTERM);
    sigaddset(&stop_signals, SIGINT);
    pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

    std::atomic<unsigned> next_job{1};
    tavrel::test::TcpSink sink(options, static_cast<std::uint16_t>(port),
                               [&dir, &next_job](const std::string& bytes) {
                                   store_job(dir, next_job.fetch_add(1), bytes);
                               });
    if (!sink.listening()) {
        std::cerr << "tavrel_tcp_sink: " << sink.error() << "\n";
        return 1;
    }
    std::cout << "listening on " << sink.port() << std::endl;

    int received = 0;
    sigwait(&stop_signals, &received);
    return 0;
}
