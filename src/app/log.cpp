#include "app/log.hpp"

#include <poll.h>
#include <unistd.h>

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

LogWriter::LogWriter(int fd, size_t capacity_bytes) : fd_(fd), capacity_(capacity_bytes) {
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
    }
    wake_.notify_one();
}

bool LogWriter::flush(std::chrono::milliseconds max_wait) {
    std::unique_lock lock(mutex_);
    return written_.wait_for(lock, max_wait, [this] { return queue_.empty() && !writing_; });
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
        wake_.wait(lock, [this] { return !queue_.empty() || ending_; });
        if (queue_.empty()) return;  // ending, and everything written
        batch.swap(queue_);
        // The batch being written still counts against the bound until it is out.
        const size_t batch_bytes = queued_bytes_;
        writing_ = true;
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
        const ssize_t n = ::write(fd_, left.data(), left.size());
        if (n > 0) {
            left.remove_prefix(static_cast<size_t>(n));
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

bool flush_log(std::chrono::milliseconds max_wait) { return process_writer().flush(max_wait); }

uint64_t log_lines_dropped() { return process_writer().dropped(); }

}  // namespace quorvane
