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

}  // namespace quorvane
