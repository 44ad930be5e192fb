#include "fs/replacing_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <utility>

#include "fs/file_descriptor.hpp"
#include "fs/regular_file.hpp"

namespace quorvane {

namespace {

// Writes everything at the file's offset `at`, which it advances; when
// `hand_over`, each written stretch is handed to the disk at once, so that
// the final sync waits only for the last one.
bool write_all(int fd, std::span<const uint8_t> bytes, off_t& at, bool hand_over, std::string& error) {
    constexpr size_t CHUNK = size_t{8} << 20;
    while (!bytes.empty()) {
        const size_t want = std::min(bytes.size(), CHUNK);
        const ssize_t n = ::write(fd, bytes.data(), want);
        if (n < 0) {
            if (errno == EINTR) continue;
            error = error_text(errno);
            return false;
        }
        if (n == 0) {
            error = "nothing written";
            return false;
        }
        if (hand_over) (void)::sync_file_range(fd, at, n, SYNC_FILE_RANGE_WRITE);
        at += n;
        bytes = bytes.subspan(static_cast<size_t>(n));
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

// Empty when `dir` is synced (or its file system cannot sync a directory at
// all, which leaves the rename as durable as that file system makes it);
// otherwise why not.
std::string sync_directory(const std::string& dir) {
    FileDescriptor fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) return error_text(errno);  // e.g. a directory that may be written but not read
    if (fsync_retrying(fd.get()) || errno == EINVAL || errno == ENOTSUP) return {};
    return error_text(errno);
}

}  // namespace

bool write_file_replacing(const std::string& path, std::span<const uint8_t> bytes, NewFileMode mode,
                          std::string* unsynced, std::string* error, Durability durability) {
    const std::span<const uint8_t> whole[] = {bytes};
    return write_file_replacing(path, std::span<const std::span<const uint8_t>>(whole), mode, unsynced, error,
                                durability);
}

bool write_file_replacing(const std::string& path, std::span<const std::span<const uint8_t>> parts,
                          NewFileMode mode, std::string* unsynced, std::string* error, Durability durability) {
    const bool synced = durability == Durability::synced;
    const auto failed = [error](std::string why) {
        if (error != nullptr) *error = std::move(why);
        return false;
    };
    const std::string tmp = path + ".tmp";
    // The temporary file is always made new, never opened through whatever
    // already has its name: a symbolic link planted there would otherwise be
    // followed and its target overwritten. A stale one (a failed save's, or a
    // link) is removed first; if something takes the name again in between,
    // this save fails and the next one tries again.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed(tmp + ": " + error_text(errno));
    FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, static_cast<mode_t>(mode.bits)));
    if (!fd.valid()) return failed(tmp + ": " + error_text(errno));
    // The umask may have taken bits away, never added any: set exactly these.
    if (mode.exact && ::fchmod(fd.get(), static_cast<mode_t>(mode.bits)) != 0) {
        return failed(tmp + ": " + error_text(errno));
    }
    // A failed write leaves the temporary file behind, for the next attempt to
    // remove. The file at `path` is not touched before the rename.
    std::string why;
    off_t at = 0;
    for (const std::span<const uint8_t> part : parts) {
        if (!write_all(fd.get(), part, at, synced, why)) return failed(tmp + ": " + why);
    }
    // The data must be on disk before the rename can make it the file.
    if (synced && !fsync_retrying(fd.get())) return failed(tmp + ": " + error_text(errno));
    if (!fd.close()) return failed(tmp + ": " + error_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string why = error_text(errno);
        ::unlink(tmp.c_str());
        return failed("cannot rename " + tmp + " over it: " + why);
    }
    // `path` now holds the bytes. Until the directory is synced a crash could
    // bring back the old file, but saving again would not change that.
    if (!synced) return true;
    const std::string dir = parent_directory(path);
    const std::string reason = sync_directory(dir);
    if (!reason.empty() && unsynced != nullptr) *unsynced = "directory " + dir + ": " + reason;
    return true;
}

}  // namespace quorvane
