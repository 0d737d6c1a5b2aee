#include "event_log/event_log.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <mutex>
#include <new>
#include <utility>
#include <vector>

#include "agent_constants.h"
#include "event_log/event_log_test_seam.h"
#include "platform/console.h"
#include "platform/files.h"
#include "platform/thread.h"

namespace tavrel {
namespace {

using Clock = std::chrono::steady_clock;

// What may wait for the writers. A console nobody reads fills its queue first: the oldest echoes
// go. The file's queue gives up its oldest ordinary lines only when the file cannot keep up at
// all; print results are never given up.
constexpr std::size_t CONSOLE_QUEUE_BYTES = 64 * 1024;
constexpr std::size_t FILE_QUEUE_BYTES = 1024 * 1024;
constexpr std::size_t WRITER_STACK_BYTES = 256 * 1024;
// How long flushing waits for each writer. The file normally drains at once; a console whose
// output nobody reads never does, and must not hold up the end of the process.
constexpr auto FILE_FLUSH_WAIT = std::chrono::seconds(10);
constexpr auto CONSOLE_FLUSH_WAIT = std::chrono::seconds(1);
constexpr auto PRINT_RESULT_WAIT = std::chrono::seconds(1);

struct FileLine {
    std::string line;
    bool print_result;
};

struct EventLogState {
    std::mutex path_mutex;  // guards `path` only, never held during file work
    std::optional<std::string> path;
    std::atomic<std::uint64_t> max_bytes{DEFAULT_LOG_MAX_BYTES};
    std::atomic<bool> quiet{false};
    // Serialises size check, rotation and append, so two lines never both rotate the file.
    std::mutex file_mutex;

    // Guards everything below: folding, the queues and the writers' state.
    std::mutex mutex;
    std::optional<std::string> last_message;  // the last message that later ones may fold into
    std::uint64_t repeats = 0;                // folded since the last line that was written
    Clock::time_point last_written{};         // of that message or of the last repeat report
    Clock::duration report_interval = std::chrono::minutes(1);

    bool queued = false;              // the writers are running
    std::uint64_t writer_starts = 0;  // attempts to start them; each writer knows its own
    std::deque<std::string> console_queue;
    std::size_t console_bytes = 0;
    std::uint64_t console_dropped = 0;
    bool console_stalled = false;  // the file has been told that the console falls behind
    bool console_busy = false;
    std::deque<FileLine> file_queue;
    std::size_t file_bytes = 0;
    std::uint64_t file_dropped = 0;
    bool file_busy = false;
    // Print results being written by their own callers while the file writer had nothing to do.
    unsigned callers_writing = 0;
    std::uint64_t file_enqueued = 0;  // lines ever queued for the file
    std::uint64_t file_written = 0;   // of those, lines the file writer has finished
    std::condition_variable console_wake;
    std::condition_variable file_wake;
    std::condition_variable drained;
};

// Lives as long as the process: writer threads may still run while it exits.
EventLogState& state() {
    static EventLogState* instance = new EventLogState;
    return *instance;
}

std::string stamped(std::string_view message) {
    std::string line = format_log_line(platform::local_time_now(), message);
    line.push_back('\n');
    return line;
}

std::string repeat_report(std::uint64_t repeats) {
    return stamped("last message repeated " + std::to_string(repeats) + " times");
}

void append_to_log_file(const std::string& path, std::string_view line) {
    auto& s = state();
    const std::lock_guard lock(s.file_mutex);
    const auto size = platform::file_size(path);
    // The log cannot report its own failures: a file that cannot be moved aside keeps growing,
    // and a line that cannot be written is lost there (the console still shows it).
    if (size && *size >= s.max_bytes.load()) {
        (void)platform::rename_replacing(path, rotated_log_path(path));
    }
    (void)platform::append_to_file(path, line);
}

// Runs on the writer threads too, where running out of memory must not end the process: the
// line is lost instead.
void write_to_file(std::string_view line) {
    try {
        if (const auto path = current_log_file())
            append_to_log_file(*path, line);
    } catch (const std::bad_alloc&) {
    }
}

// Under the state mutex, with the writers running.
void enqueue_for_console(EventLogState& s, const std::string& line) {
    if (!s.quiet.load()) {
        s.console_bytes += line.size();
        s.console_queue.push_back(line);
        while (s.console_bytes > CONSOLE_QUEUE_BYTES && s.console_queue.size() > 1) {
            s.console_bytes -= s.console_queue.front().size();
            s.console_queue.pop_front();
            ++s.console_dropped;
            if (!s.console_stalled) {
                s.console_stalled = true;
                const std::string note =
                    stamped("console output is not being read: lines go on to the log file only");
                s.file_bytes += note.size();
                s.file_queue.push_back({note, false});
                ++s.file_enqueued;
            }
        }
        s.console_wake.notify_one();
    }
}

// Under the state mutex, with the writers running.
void enqueue(EventLogState& s, std::string line, bool print_result) {
    enqueue_for_console(s, line);
    s.file_bytes += line.size();
    s.file_queue.push_back({std::move(line), print_result});
    ++s.file_enqueued;
    for (auto it = s.file_queue.begin(); s.file_bytes > FILE_QUEUE_BYTES;) {
        it =
            std::find_if(it, s.file_queue.end(), [](const FileLine& l) { return !l.print_result; });
        if (it == s.file_queue.end())
            break;
        s.file_bytes -= it->line.size();
        it = s.file_queue.erase(it);
        ++s.file_dropped;
    }
    s.file_wake.notify_one();
}

// Writes the lines now (no writers running) or hands them to the writers.
void deliver(EventLogState& s, std::vector<FileLine> lines) {
    if (s.queued) {
        for (auto& l : lines)
            enqueue(s, std::move(l.line), l.print_result);
        return;
    }
    // Without the writers (a command, or writers that could not start) each caller writes its own
    // lines, still holding the lock: lines from several threads then reach the console and the file
    // in the order they were made, and a repeat report stays next to the line whose repeats it
    // counts.
    for (const auto& l : lines) {
        if (!s.quiet.load())
            platform::write_stdout(l.line);
        write_to_file(l.line);
    }
}

// Under the state mutex: the repeat report due now, if any.
void report_repeats(EventLogState& s, std::vector<FileLine>& lines, Clock::time_point now) {
    if (s.repeats > 0) {
        lines.push_back({repeat_report(s.repeats), false});
        s.repeats = 0;
        s.last_written = now;
    }
}

void log_message(std::string_view message, bool print_result) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    const auto now = Clock::now();
    std::vector<FileLine> lines;
    if (!print_result && s.last_message == message) {
        ++s.repeats;
        // A flood that goes on still shows in the log, once in a while.
        if (now - s.last_written >= s.report_interval)
            report_repeats(s, lines, now);
    } else {
        report_repeats(s, lines, now);
        lines.push_back({stamped(message), print_result});
        // A print result is never folded, and nothing folds into it.
        if (print_result)
            s.last_message.reset();
        else
            s.last_message = std::string(message);
        s.last_written = now;
    }
    if (lines.empty())
        return;
    if (print_result && s.queued && s.file_queue.empty() && !s.file_busy) {
        // Every earlier line is in the file already: the caller writes this one itself rather
        // than wake the file writer and wait to be woken in turn, which took longer than the rest
        // of a print's answer. The console still gets its copy through its writer.
        for (const auto& l : lines)
            enqueue_for_console(s, l.line);
        ++s.callers_writing;
        lock.unlock();
        for (const auto& l : lines)
            write_to_file(l.line);
        lock.lock();
        --s.callers_writing;
        s.drained.notify_all();
        return;
    }
    const bool queued = s.queued;
    deliver(s, std::move(lines));
    if (print_result && queued) {
        // A print result is in the file by the time its answer leaves, as when callers wrote
        // their own lines: the file writer never waits for the console, and the wait is bounded.
        const std::uint64_t mine = s.file_enqueued;
        s.drained.wait_for(lock, PRINT_RESULT_WAIT, [&] { return s.file_written >= mine; });
    }
}

// Under the state mutex, first thing in a writer: whether the start it belongs to started both
// writers. The starter holds the mutex until it has tried both, so the answer is final; a writer
// of a start that failed ends at once, and no thread ever runs without its partner.
bool writers_started(const EventLogState& s, std::uint64_t start) {
    return s.queued && s.writer_starts == start;
}

void console_writer(std::uint64_t start) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (!writers_started(s, start))
        return;
    // Made once: even an empty deque takes memory, which may have run out when lines come.
    std::deque<std::string> one_by_one;
    while (true) {
        s.console_wake.wait(lock, [&] { return !s.console_queue.empty(); });
        std::string text;
        // Without the memory to join them, the lines go out one at a time.
        try {
            if (s.console_dropped > 0) {
                text = stamped(
                    std::to_string(s.console_dropped) +
                    " log lines were not shown here: the console output was not being read");
                s.console_dropped = 0;
                s.console_stalled = false;
            }
            for (const auto& line : s.console_queue)
                text += line;
        } catch (const std::bad_alloc&) {
            text = std::string();
            one_by_one.swap(s.console_queue);
        }
        s.console_queue.clear();
        s.console_bytes = 0;
        s.console_busy = true;
        lock.unlock();
        platform::write_stdout(text);
        for (const auto& line : one_by_one)
            platform::write_stdout(line);
        one_by_one.clear();
        text = std::string();
        lock.lock();
        s.console_busy = false;
        s.drained.notify_all();
    }
}

void file_writer(std::uint64_t start) {
    auto& s = state();
    std::unique_lock lock(s.mutex);
    if (!writers_started(s, start))
        return;
    // Made once and swapped with the queue: even an empty deque takes memory, which may have run
    // out when lines come.
    std::deque<FileLine> batch;
    while (true) {
        if (s.repeats > 0) {
            // Repeats that go on, or that ended without a different message, are reported once
            // the interval has passed.
            s.file_wake.wait_until(lock, s.last_written + s.report_interval,
                                   [&] { return !s.file_queue.empty(); });
            const auto now = Clock::now();
            if (s.file_queue.empty() && s.repeats > 0 &&
                now - s.last_written >= s.report_interval) {
                // Without memory for the report, it comes with a later line.
                try {
                    std::vector<FileLine> lines;
                    report_repeats(s, lines, now);
                    deliver(s, std::move(lines));
                } catch (const std::bad_alloc&) {
                }
            }
        } else {
            s.file_wake.wait(lock, [&] { return !s.file_queue.empty() || s.repeats > 0; });
        }
        if (s.file_queue.empty())
            continue;
        batch.swap(s.file_queue);
        s.file_bytes = 0;
        const std::uint64_t dropped = std::exchange(s.file_dropped, 0);
        const std::uint64_t written = s.file_enqueued;
        s.file_busy = true;
        lock.unlock();
        if (dropped > 0) {
            try {
                write_to_file(stamped(std::to_string(dropped) +
                                      " log lines were dropped: the log file could not keep up"));
            } catch (const std::bad_alloc&) {
            }
        }
        for (const auto& l : batch)
            write_to_file(l.line);
        batch.clear();
        lock.lock();
        s.file_busy = false;
        s.file_written = written;
        s.drained.notify_all();
    }
}

}  // namespace

std::string format_log_line(const platform::LocalTime& t, std::string_view message) {
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "[%04d-%02d-%02d %02d:%02d:%02d] ", t.year, t.month, t.day,
                  t.hour, t.minute, t.second);
    std::string line(stamp);
    line.append(message);
    return line;
}

std::string rotated_log_path(const std::string& path) {
    const auto separator = path.find_last_of("/\\");
    const auto name_start = separator == std::string::npos ? 0 : separator + 1;
    const auto dot = path.rfind('.');
    if (dot != std::string::npos && dot > name_start) {
        return path.substr(0, dot) + ".log.1";
    }
    return path + ".log.1";
}

void log_line(std::string_view message) {
    try {
        log_message(message, false);
    } catch (const std::bad_alloc&) {
        // Logging never fails for its caller; without memory the line is lost.
    }
}

void log_print_result(std::string_view message) {
    try {
        log_message(message, true);
    } catch (const std::bad_alloc&) {
    }
}

void start_log_writer() {
    start_log_writer_with(platform::start_detached_thread);
}

void start_log_writer_with(decltype(&platform::start_detached_thread) start_thread) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    if (s.queued)
        return;
    // Both or neither: lines keep being written by their callers unless both writers run.
    const std::uint64_t start = ++s.writer_starts;
    if (!start_thread([start] { file_writer(start); }, WRITER_STACK_BYTES))
        return;
    if (!start_thread([start] { console_writer(start); }, WRITER_STACK_BYTES))
        return;  // the file writer finds its start failed and ends
    s.queued = true;
    std::atexit(flush_event_log);
}

void flush_event_log() {
    try {
        auto& s = state();
        std::unique_lock lock(s.mutex);
        std::vector<FileLine> lines;
        report_repeats(s, lines, Clock::now());
        s.last_message.reset();
        const bool queued = s.queued;
        deliver(s, std::move(lines));
        if (!queued)
            return;
        if (!lock.owns_lock())
            lock.lock();
        s.drained.wait_for(lock, FILE_FLUSH_WAIT, [&] {
            return s.file_queue.empty() && !s.file_busy && s.callers_writing == 0;
        });
        s.drained.wait_for(lock, CONSOLE_FLUSH_WAIT,
                           [&] { return s.console_queue.empty() && !s.console_busy; });
    } catch (const std::bad_alloc&) {
    }
}

void set_repeat_report_interval(std::chrono::milliseconds interval) {
    auto& s = state();
    const std::lock_guard lock(s.mutex);
    s.report_interval = interval;
}

void configure_event_log(const std::optional<std::string>& path, std::uint64_t max_bytes) {
    auto& s = state();
    s.max_bytes.store(max_bytes == 0 ? DEFAULT_LOG_MAX_BYTES : max_bytes);
    if (path) {
        // A folder that cannot be made shows as lines that cannot be written (see above).
        (void)platform::create_parent_folders(*path);
    }
    const std::lock_guard lock(s.path_mutex);
    s.path = path;
}

std::optional<std::string> current_log_file() {
    auto& s = state();
    const std::lock_guard lock(s.path_mutex);
    return s.path;
}

void set_log_quiet() {
    state().quiet.store(true);
}

}  // namespace tavrel
