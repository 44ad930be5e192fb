#pragma once
// One server per statistics file: each save replaces the whole file, so two
// servers on one file would silently overwrite each other's counts.

#include <string>

#include "fs/file_descriptor.hpp"

namespace quorvane {

// An exclusive lock on "<stats path>.lock", held while the object lives. The
// lock file is never removed (removing it would let a third server lock a new
// file while the second still holds the old one); the kernel releases the
// lock when the process ends, however it ends.
class StatsFileLock {
public:
    // False with the message in `error` when another process holds the lock
    // ("statistics file PATH is in use by another server"), when the lock file
    // cannot be made or opened ("cannot lock PATH.lock: REASON"), or when
    // `stats_path` exists but cannot be read as a regular file (then no lock
    // file is made beside it: "cannot read PATH: REASON"). True and unlocked,
    // with a warning in `error`, when the lock file's directory is missing or
    // cannot be written: then no save can replace the file either.
    bool acquire(const std::string& stats_path, std::string& error);
    bool held() const { return fd_.valid(); }

private:
    FileDescriptor fd_;
};

}  // namespace quorvane
