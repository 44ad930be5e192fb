// Reading, durably replacing, loading and saving the statistics file.

#include "stats/stats_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quorvane {

namespace {

// Closes the descriptor on every path out of a function.
class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    int get() const { return fd_; }
    bool valid() const { return fd_ >= 0; }
    // Closes now and reports whether the close succeeded: a close error can be
    // the first sign that written data did not reach the disk.
    bool close() {
        int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0;
    }

private:
    int fd_;
};

bool write_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return false;
        bytes.remove_prefix(static_cast<size_t>(n));
    }
    return true;
}

bool fsync_retrying(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

// The directory that holds `path`, for syncing the rename into it.
std::string parent_directory(const std::string& path) {
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

bool sync_directory(const std::string& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return false;
    if (fsync_retrying(fd.get())) return true;
    // Some file systems cannot sync a directory at all; the rename is then
    // as durable as that file system makes it.
    return errno == EINVAL || errno == ENOTSUP;
}

}  // namespace

ReadResult read_text_file(const std::string& path, std::string& out) {
    int raw = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (raw < 0) return errno == ENOENT ? ReadResult::missing : ReadResult::error;
    FileDescriptor fd(raw);

    std::string text;
    struct stat info {};
    if (::fstat(fd.get(), &info) == 0 && S_ISREG(info.st_mode) && info.st_size > 0) {
        text.reserve(static_cast<size_t>(info.st_size));
    }
    char buf[65536];
    for (;;) {
        ssize_t n = ::read(fd.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            return ReadResult::error;  // e.g. EISDIR for a directory, EIO
        }
        if (n == 0) break;
        text.append(buf, static_cast<size_t>(n));
    }
    out = std::move(text);
    return ReadResult::ok;
}

bool write_file_replacing(const std::string& path, std::string_view bytes) {
    const std::string tmp = path + ".tmp";
    FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
    if (!fd.valid()) return false;
    // A failed write leaves the temporary file behind; the next attempt
    // truncates it. The file at `path` is not touched before the rename.
    if (!write_all(fd.get(), bytes)) return false;
    // The data must be on disk before the rename can make it the file.
    if (!fsync_retrying(fd.get())) return false;
    if (!fd.close()) return false;
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        ::unlink(tmp.c_str());
        return false;
    }
    // Until the directory is synced a crash could bring back the old file.
    return sync_directory(parent_directory(path));
}

LoadOutcome load_stats(const std::string& path, GameStats& stats) {
    std::string text;
    switch (read_text_file(path, text)) {
        case ReadResult::missing:
            return LoadOutcome::no_file;
        case ReadResult::error:
            return LoadOutcome::cannot_read;
        case ReadResult::ok:
            break;
    }
    return parse_stats_json(text, stats) ? LoadOutcome::loaded : LoadOutcome::not_readable;
}

bool save_stats(const std::string& path, const GameStats& stats, bool& dirty) {
    if (path.empty() || !dirty) return true;
    if (!write_file_replacing(path, stats_to_json(stats))) return false;
    dirty = false;
    return true;
}

}  // namespace quorvane
