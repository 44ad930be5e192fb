#include "core/state_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <span>

#include "config/settings.hpp"
#include "core/client_table.hpp"
#include "fs/file_descriptor.hpp"
#include "fs/regular_file.hpp"

namespace quorvane {

namespace {

// A read-only mapping of a whole file, unmapped at scope end.
class Mapping {
public:
    Mapping(int fd, size_t size) : size_(size) {
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) {
            data_ = static_cast<const uint8_t*>(at);
            (void)::madvise(at, size, MADV_SEQUENTIAL);
        }
    }
    ~Mapping() {
        if (data_ != nullptr) ::munmap(const_cast<uint8_t*>(data_), size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return data_ != nullptr; }
    std::span<const uint8_t> bytes() const { return {data_, size_}; }

private:
    const uint8_t* data_ = nullptr;
    size_t size_;
};

std::string kind_refusal(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "is a directory";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    return {};
}

// Writes everything, handing each written stretch to the disk at once, so
// that the final sync waits only for the last one.
bool write_all(int fd, std::span<const uint8_t> bytes, std::string& error) {
    constexpr size_t CHUNK = size_t{8} << 20;
    off_t at = 0;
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
        (void)::sync_file_range(fd, at, n, SYNC_FILE_RANGE_WRITE);
        at += n;
        bytes = bytes.subspan(static_cast<size_t>(n));
    }
    return true;
}

bool sync(int fd) {
    while (::fsync(fd) != 0) {
        if (errno != EINTR) return false;
    }
    return true;
}

std::string parent_directory(const std::string& path) {
    const size_t slash = path.find_last_of('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

}  // namespace

StateLimits state_limits(const Settings& settings) {
    StateLimits limits;
    limits.rooms = static_cast<uint64_t>(std::max(settings.max_rooms, 0));
    limits.members = limits.rooms * static_cast<uint64_t>(std::max(settings.max_room_size, 0));
    limits.clients = limits.members + MAX_IDLE_CLIENTS;
    return limits;
}

StateLoadResult read_state_file(const std::string& path, const StateLimits& limits) {
    StateLoadResult result;
    // Look before opening: opening a FIFO blocks until a writer comes.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) {
        result.outcome = errno == ENOENT ? StateLoad::no_file : StateLoad::cannot_read;
        result.reason = error_text(errno);
        return result;
    }
    result.outcome = StateLoad::cannot_read;
    result.reason = kind_refusal(info);
    if (!result.reason.empty()) return result;
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        result.reason = error_text(errno);
        return result;
    }
    result.reason = kind_refusal(info);
    if (!result.reason.empty()) return result;

    const auto size = static_cast<uint64_t>(info.st_size);
    const uint64_t bound = limits.max_file_bytes();
    bool decoded = false;
    if (size > bound) {
        result.reason = std::to_string(size) + " bytes, more than the " + std::to_string(bound) +
                        " that what this server can hold takes";
    } else if (size < STATE_HEADER_SIZE + STATE_TRAILER_SIZE) {
        result.reason = "shorter than its header";
    } else {
        // Decoded straight from the page cache: no second copy of the file.
        const Mapping mapping(fd.get(), static_cast<size_t>(size));
        if (!mapping.ok()) {
            result.reason = error_text(errno);
            return result;  // cannot_read
        }
        decoded = decode_state(mapping.bytes(), result.image, result.reason, limits);
    }
    if (decoded) {
        result.outcome = StateLoad::loaded;
        return result;
    }
    result.outcome = StateLoad::rejected;
    result.image = StateImage{};
    // Kept for a look, out of the way of the next save and the next start.
    result.renamed_aside = std::rename(path.c_str(), (path + ".rejected").c_str()) == 0;
    return result;
}

bool take_state_file(const std::string& path, std::string& error) {
    if (::unlink(path.c_str()) == 0) return true;
    const std::string unlink_error = error_text(errno);
    if (std::rename(path.c_str(), (path + ".loaded").c_str()) == 0) return true;
    error = unlink_error;
    return false;
}

bool write_state_file(const std::string& path, const StateImage& image, std::string* unsynced, std::string* error) {
    return write_state_file(path, encode_state(view_of(image)).span(), unsynced, error);
}

bool write_state_file(const std::string& path, std::span<const uint8_t> bytes, std::string* unsynced,
                      std::string* error) {
    std::string why;
    const auto failed = [&](std::string reason) {
        if (error != nullptr) *error = std::move(reason);
        return false;
    };
    const std::string tmp = path + ".tmp";
    // Always a new file, never one opened through whatever has the name (a
    // planted link would be followed); a stale one is removed first.
    if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return failed(tmp + ": " + error_text(errno));
    FileDescriptor fd(::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, STATE_FILE_MODE));
    if (!fd.valid()) return failed(tmp + ": " + error_text(errno));
    // The umask may have taken bits away, never added any: set exactly these.
    if (::fchmod(fd.get(), STATE_FILE_MODE) != 0) return failed(tmp + ": " + error_text(errno));
    if (!write_all(fd.get(), bytes, why)) return failed(tmp + ": " + why);
    if (!sync(fd.get())) return failed(tmp + ": " + error_text(errno));
    if (!fd.close()) return failed(tmp + ": " + error_text(errno));
    if (::rename(tmp.c_str(), path.c_str()) != 0) {
        const std::string reason = error_text(errno);
        ::unlink(tmp.c_str());
        return failed("cannot rename " + tmp + " over it: " + reason);
    }
    const std::string dir = parent_directory(path);
    FileDescriptor dir_fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!dir_fd.valid() || (!sync(dir_fd.get()) && errno != EINVAL && errno != ENOTSUP)) {
        if (unsynced != nullptr) *unsynced = "directory " + dir + ": " + error_text(errno);
    }
    return true;
}

}  // namespace quorvane
