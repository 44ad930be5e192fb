#pragma once
#include <cstdint>

namespace quorvane {

// Starts full at its first use, refills continuously up to `burst`.
struct TokenBucket {
    double tokens = -1.0;  // negative: not started
    uint64_t last_ms = 0;

    // Grants `cost` tokens if available. Rate and burst are passed on every
    // call so that a change takes effect at once. An earlier `now_ms` than the
    // last refill neither refills nor moves the time back.
    bool take(double cost, double rate_per_s, double burst, uint64_t now_ms);
};

}  // namespace quorvane
