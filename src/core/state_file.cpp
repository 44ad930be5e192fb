/*
 * Loads, retires and writes the state file. A load looks at the path, opens it, looks again at
 * what was opened, checks the size against the limits and decodes from a mapping; the step that
 * fails decides whether the file is left alone (cannot_read) or renamed aside (rejected). A loaded
 * file stays where it is until take_state_file removes it, a separate call. Writing encodes the
 * image and hands its parts to the replacing writer.
 */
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
#include "fs/replacing_writer.hpp"

namespace quorvane {

namespace {

// A read-only mapping of a whole file, unmapped at scope end.
class Mapping {
public:
    // mmap reports failure as MAP_FAILED, not null, so at_ stays null then and ok() can test for
    // that. madvise runs after a success alone, which leaves mmap's errno intact for the caller.
    Mapping(int fd, size_t size) : size_(size) {
        void* at = ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE, fd, 0);
        if (at != MAP_FAILED) {
            at_ = at;
            (void)::madvise(at, size, MADV_SEQUENTIAL);
        }
    }
    ~Mapping() {
        if (at_ != nullptr) ::munmap(at_, size_);
    }
    Mapping(const Mapping&) = delete;
    Mapping& operator=(const Mapping&) = delete;
    bool ok() const { return at_ != nullptr; }
    std::span<const uint8_t> bytes() const { return {static_cast<const uint8_t*>(at_), size_}; }

private:
    void* at_ = nullptr;  // the mapping, read-only (PROT_READ): handed out only as const bytes
    size_t size_;
};

// An empty result means a regular file.
std::string kind_refusal(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "is a directory";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    return {};
}

}  // namespace

StateLimits state_limits(const Settings& settings) {
    StateLimits limits;
    // Clamped before the cast: -1 would otherwise become a huge unsigned limit. With 100 rooms of
    // 8 the members come to 800, and the clients to 800 plus MAX_IDLE_CLIENTS.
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
    // Set ahead for the early returns below, which leave the file in place.
    result.outcome = StateLoad::cannot_read;
    result.reason = kind_refusal(info);
    if (!result.reason.empty()) return result;
    // O_NONBLOCK keeps the open from hanging should the path have become a FIFO since the stat.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid() || ::fstat(fd.get(), &info) != 0) {
        result.reason = error_text(errno);
        return result;
    }
    // Asked again of the descriptor, since the path may name something else by now; the size below
    // also comes from this fstat.
    result.reason = kind_refusal(info);
    if (!result.reason.empty()) return result;

    const auto size = static_cast<uint64_t>(info.st_size);
    const uint64_t bound = limits.max_file_bytes();
    bool decoded = false;
    if (size > bound) {
        // Both size refusals leave decoded false and fall through to the rejection below. The
        // smallest size let through is 20 + 4 = 24 bytes, so the mapping is never of zero length,
        // which mmap refuses.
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
    // A failed decode leaves the image unspecified, so it is replaced by an empty one.
    result.image = StateImage{};
    // Kept for a look, out of the way of the next save and the next start.
    result.renamed_aside = std::rename(path.c_str(), (path + ".rejected").c_str()) == 0;
    return result;
}

bool take_state_file(const std::string& path, std::string& error) {
    if (::unlink(path.c_str()) == 0) return true;
    // Taken before the rename can overwrite errno: the caller is told why the removal failed, not
    // the rename. A missing file fails both and returns false.
    const std::string unlink_error = error_text(errno);
    if (std::rename(path.c_str(), (path + ".loaded").c_str()) == 0) return true;
    error = unlink_error;
    return false;
}

bool write_state_file(const std::string& path, const StateImage& image, std::string* error) {
    return write_state_file(path, encode_state(view_of(image)), error);
}

bool write_state_file(const std::string& path, const StateBytes& bytes, std::string* error) {
    return write_file_replacing(path, bytes.parts(), NewFileMode{STATE_FILE_MODE, true}, nullptr, error,
                                Durability::unsynced);
}

}  // namespace quorvane
