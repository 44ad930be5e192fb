#include "fs/regular_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <system_error>

#include "fs/file_descriptor.hpp"

namespace quorvane {

namespace {

// Why `info` is not something to read, or empty when it is.
std::string kind_refusal(const struct stat& info) {
    if (S_ISDIR(info.st_mode)) return "is a directory";
    if (!S_ISREG(info.st_mode)) return "not a regular file";
    return {};
}

std::string refusal(const struct stat& info, size_t max_bytes) {
    if (std::string reason = kind_refusal(info); !reason.empty()) return reason;
    if (static_cast<uint64_t>(info.st_size) > max_bytes) return "larger than " + size_text(max_bytes);
    return {};
}

ReadResult failure(int number, std::string& reason) {
    reason = error_text(number);
    return number == ENOENT ? ReadResult::missing : ReadResult::error;
}

}  // namespace

std::string error_text(int number) {
    // Not strerror, whose buffer may be shared between threads.
    std::string text = std::generic_category().message(number);
    if (!text.empty()) text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return text;
}

std::string size_text(size_t bytes) {
    constexpr size_t KIB = 1024;
    constexpr size_t MIB = 1024 * KIB;
    if (bytes >= MIB && bytes % MIB == 0) return std::to_string(bytes / MIB) + " MiB";
    if (bytes >= KIB && bytes % KIB == 0) return std::to_string(bytes / KIB) + " KiB";
    return std::to_string(bytes) + " bytes";
}

std::string not_readable_reason(const std::string& path) {
    struct stat info {};
    if (::stat(path.c_str(), &info) == 0) return kind_refusal(info);
    return errno == ENOENT ? std::string() : error_text(errno);
}

ReadResult read_regular_file(const std::string& path, size_t max_bytes, std::string& out, std::string& reason) {
    // Look before opening: opening a FIFO blocks until a writer comes, and
    // opening some devices has effects of its own.
    struct stat info {};
    if (::stat(path.c_str(), &info) != 0) return failure(errno, reason);
    reason = refusal(info, max_bytes);
    if (!reason.empty()) return ReadResult::error;

    // Non-blocking and checked again on the descriptor, in case the path was
    // replaced by something else in between.
    FileDescriptor fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) return failure(errno, reason);
    if (::fstat(fd.get(), &info) != 0) return failure(errno, reason);
    reason = refusal(info, max_bytes);
    if (!reason.empty()) return ReadResult::error;

    // The size is a hint only (a file may grow while it is read, and some
    // report 0): the read itself stops one byte past the bound.
    std::string text;
    text.reserve(static_cast<size_t>(info.st_size));
    char buffer[65536];
    while (text.size() <= max_bytes) {
        const size_t want = std::min(sizeof buffer, max_bytes + 1 - text.size());
        const ssize_t n = ::read(fd.get(), buffer, want);
        if (n < 0) {
            if (errno == EINTR) continue;
            return failure(errno, reason);  // EIO, for instance
        }
        if (n == 0) break;
        text.append(buffer, static_cast<size_t>(n));
    }
    if (text.size() > max_bytes) {
        reason = "larger than " + size_text(max_bytes);
        return ReadResult::error;
    }
    out = std::move(text);
    return ReadResult::ok;
}

}  // namespace quorvane
