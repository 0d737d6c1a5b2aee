#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

// A stand-in for a raw TCP printer (POSIX only): records every connection's bytes as one job.
namespace tavrel::test {

// Owns one POSIX file descriptor.
class Fd {
  public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    Fd(Fd&& other) noexcept : fd_(other.release()) {}
    Fd& operator=(Fd&& other) noexcept;
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    ~Fd();
    int get() const { return fd_; }
    int release();
    bool valid() const { return fd_ >= 0; }

  private:
    int fd_ = -1;
};

enum class SinkMode {
    normal,
    // Accepts connections and never reads them; a small receive buffer makes a sender block soon.
    stop_reading,
    // Reads `reset_after` bytes of each connection, then resets it (a printer that fails).
    reset_after,
    // Never reads; `close_after` after the first bytes of a connection arrived, closes it with
    // them unread, which resets it (a printer that gives up on a job).
    close_unread,
};

// How the stand-in answers the ESC/POS real-time status requests (DLE EOT 1 to 4).
enum class StatusAnswer {
    silent,  // a printer without status: the requests are taken as data, nothing comes back
    ready,
    paper_low,
    paper_out,
    cover_open,
    offline,
    garbage,  // bytes that are no status replies
    // Out of paper, but answers DLE EOT 1 with three status bytes instead of one.
    several_bytes,
};

// "silent", "ready", "paper-low", "paper-out", "cover-open", "offline", "garbage",
// "several-bytes".
std::optional<StatusAnswer> status_answer_named(std::string_view name);

// The reply a printer in `state` gives to DLE EOT n; empty when it stays silent.
std::string status_reply(StatusAnswer state, std::uint8_t n);

struct SinkOptions {
    SinkMode mode = SinkMode::normal;
    StatusAnswer status = StatusAnswer::silent;
    std::size_t reset_after = 0;
    // SO_RCVBUF for the accepted connections (the window they announce); 0 keeps the default.
    int receive_buffer = 0;
    // A slow reader: at most `read_chunk` bytes per read, with `read_pause` after each.
    std::size_t read_chunk = 65536;
    std::chrono::milliseconds read_pause{0};
    // A staller: nothing is read for this long after a connection is accepted.
    std::chrono::milliseconds stall_first{0};
    // For SinkMode::close_unread.
    std::chrono::milliseconds close_after{0};
    // A printer that reports by itself: one status byte, unasked, this long after the first read
    // of a connection (0: never).
    std::chrono::milliseconds speak_after{0};
    // Acknowledges as a printer whose delayed acknowledgement is in force, rather than as loopback
    // does (at once, while a connection is young): TCP_QUICKACK off after listen() and after each
    // read.
    bool delay_acks = false;
};

// A printer that takes `bytes` of the job and then resets before its delayed acknowledgement (a
// printer rebooting, a print server closing hard): the sender's stack still counts every byte as
// unacknowledged, since the acknowledgement a reset carries is ignored.
inline SinkOptions resets_after_reading(std::size_t bytes) {
    return {.mode = SinkMode::reset_after, .reset_after = bytes, .delay_acks = true};
}

class TcpSink {
  public:
    // Called on the connection's thread when a job is complete.
    using JobHandler = std::function<void(const std::string& bytes)>;

    // Listens on 127.0.0.1:port (0 picks a free port); see error() when that failed.
    explicit TcpSink(SinkMode mode = SinkMode::normal, std::uint16_t port = 0,
                     JobHandler on_job = {});
    explicit TcpSink(SinkOptions options, std::uint16_t port = 0, JobHandler on_job = {});
    ~TcpSink();
    TcpSink(const TcpSink&) = delete;
    TcpSink& operator=(const TcpSink&) = delete;

    bool listening() const { return listener_.valid(); }
    const std::string& error() const { return error_; }
    std::uint16_t port() const { return port_; }

    // The jobs recorded so far, in the order their connections ended, once there are at least
    // `count` of them or when `timeout` has passed.
    std::vector<std::string> wait_for_jobs(std::size_t count, std::chrono::milliseconds timeout);
    std::size_t connections_accepted() const;
    // Connections whose end was a reset by the other side, not an orderly close.
    std::size_t resets_received() const { return resets_received_.load(); }
    // Connections a resetting or closing stand-in gave up on only after the other side had
    // closed (the stand-in was late: a busy machine ran its thread after the sender was done).
    // Counted before the connection's job is recorded.
    std::size_t given_up_late() const { return given_up_late_.load(); }
    // Bytes read from all connections so far, and when the last of them was read.
    std::size_t bytes_read() const { return bytes_read_.load(); }
    std::chrono::steady_clock::time_point last_read_at() const;
    // Changes the state later requests are answered in.
    void set_status_answer(StatusAnswer state) { status_.store(state); }

  private:
    void accept_loop();
    void serve(Fd connection);

    void received_end(Fd connection, std::string job);
    void count_if_late(int connection);
    void answer_status_requests(int connection, std::string_view received, int& matched);

    SinkOptions options_;
    std::atomic<StatusAnswer> status_;
    std::atomic<std::size_t> bytes_read_{0};
    std::atomic<std::size_t> resets_received_{0};
    std::atomic<std::size_t> given_up_late_{0};
    std::chrono::steady_clock::time_point last_read_at_{};
    JobHandler on_job_;
    Fd listener_;
    Fd wake_;  // readable once the sink is stopping
    std::string error_;
    std::uint16_t port_ = 0;

    mutable std::mutex mutex_;
    std::condition_variable job_done_;
    std::vector<std::string> jobs_;
    std::vector<std::thread> connection_threads_;
    std::size_t accepted_ = 0;
    std::thread accept_thread_;
};

// A loopback port that is bound but not listening, so every connection attempt is refused.
class RefusingPort {
  public:
    RefusingPort();
    std::uint16_t port() const { return port_; }

  private:
    Fd socket_;
    std::uint16_t port_ = 0;
};

// A loopback port whose listener never accepts: its accept queue (backlog 0) is filled by
// connections held here, so the kernel drops further SYNs and a connect attempt hangs.
class NeverAcceptingPort {
  public:
    NeverAcceptingPort();
    std::uint16_t port() const { return port_; }
    // False if the queue could not be filled (a kernel that answers SYNs regardless).
    bool ready() const { return ready_; }

  private:
    Fd listener_;
    std::vector<Fd> queued_;
    std::uint16_t port_ = 0;
    bool ready_ = false;
};

}  // namespace tavrel::test
