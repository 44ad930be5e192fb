#pragma once
#include <chrono>
#include <cstdint>

namespace quorvane {

// The monotonic clock in whole milliseconds (arbitrary origin, never goes back).
inline uint64_t monotonic_ms() {
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

// The system clock in whole Unix seconds: the wall clock the process gives the core.
inline int64_t unix_seconds() {
    return std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

// The core's clock: the monotonic clock moved by a fixed offset, so that time
// stamps carried over from a process of an earlier boot keep their meaning.
// Within one boot the offset stays what it was in the process before.
struct CoreClock {
    int64_t offset_ms = 0;
    uint64_t now_ms() const { return monotonic_ms() + static_cast<uint64_t>(offset_ms); }
};

}  // namespace quorvane
