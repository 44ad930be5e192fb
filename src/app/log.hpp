#pragma once
// The process's log: one line per call on standard error. The threads that
// serve datagrams never wait for whoever reads standard error: a line goes
// into a bounded queue that a writer thread of its own empties. The writer
// is woken by the first line after a pause and lets the lines that follow
// gather for a few milliseconds, so that a busy server pays one wake-up and
// one write per batch rather than per line. When the reader stalls and the
// queue is full, further lines are dropped and counted, and once writing
// resumes one line says how many were lost.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "core/server.hpp"

namespace quorvane {

// What the queue holds at most, in bytes of line text: about 8 000 room event
// lines, several seconds of the busiest churn a reader may fall behind by.
inline constexpr size_t LOG_QUEUE_BYTES = 1024 * 1024;

// How long the stop sequence waits for the queued lines to be written.
inline constexpr std::chrono::milliseconds LOG_STOP_WAIT{1000};
// The stop gives up sooner on a reader that has taken nothing for this long:
// the wait adds to the silence of a restart, and a stuck reader never drains.
inline constexpr std::chrono::milliseconds LOG_STOP_STALL{100};

// How long the writer lets lines gather after the first one of a batch.
inline constexpr std::chrono::milliseconds LOG_GATHER{10};

// The most one write() is handed, so that a reader's progress shows between
// writes (a reader taking 40 KB/s or more is never seen as stalled).
inline constexpr size_t LOG_WRITE_CHUNK = 4096;

// A queue of log lines written to one descriptor by a thread of its own.
class LogWriter {
public:
    // Writes to `fd` (not owned); queues at most `capacity_bytes` of text;
    // a batch is written `gather` after its first line, or once it holds a
    // quarter of the capacity, or at once when a flush or the end waits.
    LogWriter(int fd, size_t capacity_bytes, std::chrono::milliseconds gather = LOG_GATHER);
    // Writes what is queued, then ends the thread: it must not be stuck on
    // its descriptor (the process's own writer is never destroyed).
    ~LogWriter();
    LogWriter(const LogWriter&) = delete;
    LogWriter& operator=(const LogWriter&) = delete;

    // Queues "quorvane-server: " + line + "\n"; never waits for the reader.
    // Dropped and counted when the queue is full.
    void push(std::string_view line);
    // Writes what is queued at once and waits until every line is written:
    // at most `max_wait`, and no longer once the descriptor has taken nothing
    // for `stalled`; true when every line is out.
    bool flush(std::chrono::milliseconds max_wait, std::chrono::milliseconds stalled = std::chrono::milliseconds::max());
    // Lines dropped since the start because the queue was full.
    uint64_t dropped() const;

private:
    void run();
    void write_out(const std::string& bytes);

    const int fd_;
    const size_t capacity_;
    const std::chrono::milliseconds gather_;
    mutable std::mutex mutex_;
    std::condition_variable wake_;     // lines queued, or the end
    std::condition_variable written_;  // a batch written
    std::vector<std::string> queue_;
    size_t queued_bytes_ = 0;
    bool writing_ = false;  // the thread holds a batch it has not written yet
    bool idle_ = false;     // the thread waits for a first line: the next push wakes it
    bool urged_ = false;    // woken early in a gathering: the queue passed a quarter of its bound
    unsigned flushers_ = 0; // flushes waiting: nothing gathers
    std::chrono::steady_clock::time_point progress_;  // a batch taken or a chunk of it written
    bool ending_ = false;
    uint64_t dropped_ = 0;
    uint64_t unreported_ = 0;  // dropped since the last "lines dropped" line
    std::thread thread_;
};

// The text of the line that reports `count` dropped lines.
std::string dropped_lines_text(uint64_t count);

// Queues "quorvane-server: " + line + "\n" for standard error.
void log_line(const std::string& line);

// The sink handed to the core; forwards to log_line.
LogSink process_log_sink();

// Waits until the process's queued lines are written to standard error, at
// most `max_wait` and no longer once standard error has taken nothing for
// `stalled`; true when they are.
bool flush_log(std::chrono::milliseconds max_wait = LOG_STOP_WAIT,
               std::chrono::milliseconds stalled = std::chrono::milliseconds::max());

// The process's lines dropped so far because standard error was not read.
uint64_t log_lines_dropped();

}  // namespace quorvane
