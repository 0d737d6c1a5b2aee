// A raw TCP printer stand-in for process tests, the browser test, the Wine tests and benchmarks:
//   tavrel_tcp_sink --port N --dir DIR [--stop-reading | --reset-after BYTES |
//                   --close-unread-after MS] [--receipt-printer-pace] [--status STATE]
// prints "listening on PORT" once ready and writes each connection's bytes to DIR/job-NNNNNN.bin
// when the connection ends. --receipt-printer-pace reads about 180 KB/s. --status answers the
// ESC/POS status requests like a printer that is ready, paper-low, paper-out, cover-open, offline,
// with garbage, or out of paper with three bytes to the first request (several-bytes) (default:
// silent). --reset-after reads that many bytes of each connection and resets it before its delayed
// acknowledgement; --close-unread-after never reads and closes a connection (a reset) that long
// after its first bytes came. Ends on SIGTERM or SIGINT.
#include <signal.h>

#include <atomic>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

#include "support/tcp_sink.h"

namespace {

int usage() {
    std::cerr << "usage: tavrel_tcp_sink --port N --dir DIR [--stop-reading | --reset-after BYTES "
                 "| --close-unread-after MS] [--receipt-printer-pace] [--status "
                 "silent|ready|paper-low|paper-out|cover-open|offline|garbage|several-bytes]\n";
    return 2;
}

// A whole decimal number up to `most`.
bool read_number(std::string_view text, long most, long& number) {
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), number);
    return error == std::errc() && end == text.data() + text.size() && number >= 0 &&
           number <= most;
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
        long number = 0;
        if (argument == "--port" && i + 1 < argc) {
            if (!read_number(argv[++i], 65535, port)) {
                return usage();
            }
        } else if (argument == "--dir" && i + 1 < argc) {
            dir = argv[++i];
        } else if (argument == "--stop-reading") {
            options.mode = tavrel::test::SinkMode::stop_reading;
        } else if (argument == "--reset-after" && i + 1 < argc) {
            if (!read_number(argv[++i], 1L << 30, number) || number == 0) {
                return usage();
            }
            options.mode = tavrel::test::SinkMode::reset_after;
            options.reset_after = static_cast<std::size_t>(number);
            options.delay_acks = true;
        } else if (argument == "--close-unread-after" && i + 1 < argc) {
            if (!read_number(argv[++i], 60000, number)) {
                return usage();
            }
            options.mode = tavrel::test::SinkMode::close_unread;
            options.close_after = std::chrono::milliseconds(number);
        } else if (argument == "--receipt-printer-pace") {
            // About 180 KB/s through a small receive window, as a real receipt printer takes a
            // large job.
            options.receive_buffer = 32 * 1024;
            options.read_chunk = 18 * 1024;
            options.read_pause = std::chrono::milliseconds(100);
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
