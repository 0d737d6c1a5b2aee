#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>

// How a running agent learns that it is to stop, and how another run of the program asks it to.
// No web page can reach any of this: it is a named kernel object of the user's session on
// Windows, and a signal to a process id kept in a per-user runtime file on Linux.
namespace tavrel::platform {

// Called with a short reason ("SIGTERM", "Ctrl+C", ...) and, where the system ends the process
// by itself a few seconds after telling it (the console window closed, logoff, shutdown), how long
// the process has from now. It may be called more than once and from any thread, so it must be
// cheap and safe to repeat.
using StopHandler = std::function<void(const std::string& reason,
                                       std::optional<std::chrono::milliseconds> ends_within)>;

// The stops that the system delivers: Ctrl+C and Ctrl+Break, the console window being closed,
// logoff and shutdown on Windows; SIGINT and SIGTERM on Linux. Call once, before any other
// thread is started (Linux: the signals are blocked in every thread and taken by one of ours).
// Where the system ends the process as soon as its notification returns (console closed, logoff,
// shutdown), the notification does not return: the process ends through `exit_process_now`.
[[nodiscard]] std::expected<void, std::string> watch_system_stops(StopHandler handler);

// Makes this agent reachable by `ask_agent_to_stop` for `port` for the rest of the process.
// Fails when another agent of this user already holds the port's channel.
[[nodiscard]] std::expected<void, std::string> open_stop_channel(std::uint16_t port,
                                                                 StopHandler handler);

// What a stopping agent tells whoever asked it to stop: a count that goes up while the prints it
// waits for make progress, and how many prints it had to cut off.
struct StopProgress {
    std::uint64_t progress = 0;
    std::uint32_t prints_cut = 0;
};

// Publishes the stopping agent's progress on the channel that open_stop_channel opened; nothing
// happens without one.
void publish_stop_progress(const StopProgress& progress) noexcept;

enum class StopOutcome { stopped, none_running, still_running };

// Asks the agent of this user (session) on `port` to stop and waits until its process has ended,
// for as long as it shows progress: it gives up once the agent has shown none for `limit`. A
// request that timed out is withdrawn where the system allows it. With `report`, what the agent
// last published (the prints it cut off) is given there.
[[nodiscard]] std::expected<StopOutcome, std::string> ask_agent_to_stop(
    std::uint16_t port, std::chrono::milliseconds limit, StopProgress* report = nullptr);

// Ends the process with `status` at once, without running destructors of static objects while
// other threads may still use them.
[[noreturn]] void exit_process_now(int status);

}  // namespace tavrel::platform
