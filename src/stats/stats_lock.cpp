#include "stats/stats_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>

#include <cerrno>

#include "fs/regular_file.hpp"

namespace quorvane {

bool StatsFileLock::acquire(const std::string& stats_path, std::string& error) {
    // A statistics path that cannot be read (such as /dev/zero) is refused by
    // the read anyway; it must not leave a lock file in /dev on its way there.
    if (const std::string reason = not_readable_reason(stats_path); !reason.empty()) {
        error = "cannot read " + stats_path + ": " + reason;
        return false;
    }
    const std::string lock_path = stats_path + ".lock";
    // Never through a link, and never blocking on a FIFO planted at the name.
    FileDescriptor fd(::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0644));
    if (!fd.valid()) {
        const int err = errno;
        if (err == ENOENT || err == EACCES || err == EROFS) {
            // The directory is missing or cannot be written: no save can land
            // there either, so no second server can overwrite this one's. The
            // server runs with its statistics in memory and every save reports
            // "cannot write", as it always has.
            error = "warning: statistics file " + stats_path + " is not locked: cannot create " + lock_path + ": " +
                    error_text(err);
            return true;
        }
        error = "cannot lock " + lock_path + ": " + error_text(err);
        return false;
    }
    struct stat info {};
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode)) {
        error = "cannot lock " + lock_path + ": not a regular file";
        return false;
    }
    while (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EINTR) continue;
        if (errno == EWOULDBLOCK) {
            error = "statistics file " + stats_path + " is in use by another server (" + lock_path + " is locked)";
        } else {
            error = "cannot lock " + lock_path + ": " + error_text(errno);
        }
        return false;
    }
    fd_ = std::move(fd);
    return true;
}

}  // namespace quorvane
