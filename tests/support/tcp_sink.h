#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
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
};

class TcpSink {
  public:
    // Called on the connection's thread when a job is complete.
    using JobHandler = std::function<void(const std::string& bytes)>;

    // Listens on 127.0.0.1:port (0 picks a free port); see error() when that failed.
    explicit TcpSink(SinkMode mode = SinkMode::normal, std::uint16_t port = 0,
                     JobHandler on_job = {});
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

  private:
    void accept_loop();
    void serve(Fd connection);

    SinkMode mode_;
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
