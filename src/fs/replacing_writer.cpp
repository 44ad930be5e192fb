#include "fs/replacing_writer.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "fs/file_descriptor.hpp"
#include "fs/regular_file.hpp"

namespace quorvane {

namespace {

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

bool write_file_replacing(const std::string& path, std::string_view bytes, std::string* unsynced, std::string* error) {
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
    FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644));
    if (!fd.valid()) return failed(tmp + ": " + error_text(errno));
    // A failed write leaves the temporary file behind, for the next attempt to
    // remove. The file at `path` is not touched before the rename.
    if (!write_all(fd.get(), bytes)) return failed(tmp + ": " + error_text(errno));
    // The data must be on disk before the rename can make it the file.
    if (!fsync_retrying(fd.get())) return failed(tmp + ": " + error_text(errno));
    if (!fd.close()) return failed(tmp + ": " + error_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string why = error_text(errno);
        ::unlink(tmp.c_str());
        return failed("cannot rename " + tmp + " over it: " + why);
    }
    // `path` now holds the bytes. Until the directory is synced a crash could
    // bring back the old file, but saving again would not change that.
    const std::string dir = parent_directory(path);
    const std::string reason = sync_directory(dir);
    if (!reason.empty() && unsynced != nullptr) *unsynced = "directory " + dir + ": " + reason;
    return true;
}

}  // namespace quorvane
