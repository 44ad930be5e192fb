#include "app/log.hpp"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

namespace quorvane {

namespace {

constexpr std::string_view PREFIX = "quorvane-server: ";

void append_line(std::string& out, std::string_view line) {
    out += PREFIX;
    out += line;
    out += '\n';
}

// The process's writer, made at the first line and never destroyed: a thread
// stuck on a reader that never reads must not hold up the process's exit.
LogWriter& process_writer() {
    static LogWriter* const writer = new LogWriter(STDERR_FILENO, LOG_QUEUE_BYTES);
    return *writer;
}

}  // namespace

std::string dropped_lines_text(uint64_t count) {
    return std::to_string(count) + " log lines dropped: standard error was not being read";
}

LogWriter::LogWriter(int fd, size_t capacity_bytes, std::chrono::milliseconds gather)
    : fd_(fd), capacity_(capacity_bytes), gather_(gather) {
    thread_ = std::thread([this] { run(); });
}

LogWriter::~LogWriter() {
    {
        std::lock_guard lock(mutex_);
        ending_ = true;
    }
    wake_.notify_one();
    thread_.join();
}

void LogWriter::push(std::string_view line) {
    bool wake = false;
    {
        std::lock_guard lock(mutex_);
        // One line is always taken when nothing is queued or being written,
        // whatever its length; the bound counts both, so what is taken does
        // not depend on when the writer thread runs.
        if (queued_bytes_ > 0 && queued_bytes_ + line.size() > capacity_) {
            ++dropped_;
            ++unreported_;
            return;
        }
        // Lines were lost since the last one taken: the count goes where they would have been.
        if (unreported_ > 0) {
            queue_.push_back(dropped_lines_text(std::exchange(unreported_, 0)));
            queued_bytes_ += queue_.back().size();
        }
        queue_.emplace_back(line);
        queued_bytes_ += line.size();
        // The thread is woken once per batch: by its first line, or early by
        // a queue filling up; the lines in between only join the batch.
        if (idle_) {
            idle_ = false;
            wake = true;
        } else if (!urged_ && queued_bytes_ >= capacity_ / 4) {
            urged_ = true;
            wake = true;
        }
    }
    if (wake) wake_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds max_wait, std::chrono::milliseconds stalled) {
    using Clock = std::chrono::steady_clock;
    const auto start = Clock::now();
    const auto deadline = max_wait >= std::chrono::hours(24) ? Clock::time_point::max() : start + max_wait;
    std::unique_lock lock(mutex_);
    ++flushers_;
    wake_.notify_one();  // ends a gathering
    bool done = false;
    for (;;) {
        done = queue_.empty() && !writing_;
        if (done) break;
        const auto now = Clock::now();
        if (now >= deadline) break;
        // Only a descriptor that took nothing since this flush began can be stalled.
        if (stalled < std::chrono::hours(24) && writing_ && now - std::max(progress_, start) >= stalled) break;
        written_.wait_until(lock, std::min(deadline, now + std::chrono::milliseconds(10)));
    }
    --flushers_;
    return done;
}

uint64_t LogWriter::dropped() const {
    std::lock_guard lock(mutex_);
    return dropped_;
}

void LogWriter::run() {
    std::vector<std::string> batch;
    std::string bytes;
    std::unique_lock lock(mutex_);
    for (;;) {
        idle_ = true;
        wake_.wait(lock, [this] { return !queue_.empty() || ending_; });
        idle_ = false;
        if (queue_.empty()) return;  // ending, and everything written
        // Let the lines that follow join this one, unless someone waits for them.
        wake_.wait_for(lock, gather_, [this] { return urged_ || flushers_ > 0 || ending_; });
        urged_ = false;
        batch.swap(queue_);
        // The batch being written still counts against the bound until it is out.
        const size_t batch_bytes = queued_bytes_;
        writing_ = true;
        progress_ = std::chrono::steady_clock::now();
        lock.unlock();

        bytes.clear();
        for (const std::string& line : batch) append_line(bytes, line);
        batch.clear();
        write_out(bytes);

        lock.lock();
        queued_bytes_ -= batch_bytes;
        // Every line taken before the losses is out: say what was lost. Lines
        // still queued were taken before them, so the count waits for those.
        if (queue_.empty() && unreported_ > 0) {
            const uint64_t count = std::exchange(unreported_, 0);
            lock.unlock();
            bytes.clear();
            append_line(bytes, dropped_lines_text(count));
            write_out(bytes);
            lock.lock();
        }
        writing_ = !queue_.empty();
        if (!writing_) written_.notify_all();
    }
}

void LogWriter::write_out(const std::string& bytes) {
    std::string_view left = bytes;
    while (!left.empty()) {
        const ssize_t n = ::write(fd_, left.data(), std::min(left.size(), LOG_WRITE_CHUNK));
        if (n > 0) {
            left.remove_prefix(static_cast<size_t>(n));
            std::lock_guard lock(mutex_);
            progress_ = std::chrono::steady_clock::now();
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            // A descriptor someone made non-blocking: wait for room as a blocking one would.
            pollfd p{fd_, POLLOUT, 0};
            (void)::poll(&p, 1, 100);
            continue;
        }
        return;  // the reader has gone (EPIPE) or the descriptor is broken: these lines are lost
    }
}

void log_line(const std::string& line) { process_writer().push(line); }

LogSink process_log_sink() {
    return [](const std::string& line) { log_line(line); };
}

bool flush_log(std::chrono::milliseconds max_wait, std::chrono::milliseconds stalled) {
    return process_writer().flush(max_wait, stalled);
}

uint64_t log_lines_dropped() { return process_writer().dropped(); }

}  // namespace quorvane
