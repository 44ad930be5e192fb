#pragma once
// The token bucket of every rate limit: the server's per-address, per-link,
// per-/24 and server-wide limits, and the client library's mirror of the
// relay's per-link limits.

#include <algorithm>
#include <cstdint>

namespace quorvane {

// Each datagram the relay forwards, and each reply the reply budget charges,
// costs its payload plus this many bytes of IPv4 and UDP headers.
inline constexpr uint32_t IP_UDP_HEADER_BYTES = 28;

// Starts full at its first use, refills continuously up to `burst`.
struct TokenBucket {
    double tokens = -1.0;  // negative: not started
    uint64_t last_ms = 0;

    // Grants `cost` tokens if available. Rate and burst are passed on every
    // call so that a change takes effect at once. An earlier `now_ms` than the
    // last refill neither refills nor moves the time back.
    bool take(double cost, double rate_per_s, double burst, uint64_t now_ms) {
        if (tokens < 0.0) {
            tokens = burst;
            last_ms = now_ms;
        }
        if (now_ms > last_ms) {
            const double elapsed = static_cast<double>(now_ms - last_ms);
            last_ms = now_ms;
            tokens = std::min(tokens + elapsed * rate_per_s / 1000.0, burst);
        }
        if (cost > tokens) {
            return false;
        }
        tokens -= cost;
        return true;
    }

    // The tokens take() would see at `now_ms`, without taking any.
    double level(double rate_per_s, double burst, uint64_t now_ms) const {
        if (tokens < 0.0) return burst;
        if (now_ms > last_ms) return std::min(tokens + static_cast<double>(now_ms - last_ms) * rate_per_s / 1000.0, burst);
        return tokens;
    }
};

}  // namespace quorvane
