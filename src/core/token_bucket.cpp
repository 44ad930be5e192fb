/*
 * Limits a rate with tokens, refilled lazily from the time since the last call.
 */
#include "core/token_bucket.hpp"

#include <algorithm>

namespace quorvane {

bool TokenBucket::take(double cost, double rate_per_s, double burst, uint64_t now_ms) {
    // A negative count marks a bucket to be started full.
    if (tokens < 0.0) {
        tokens = burst;
        last_ms = now_ms;
    }
    if (now_ms > last_ms) {
        const double elapsed = static_cast<double>(now_ms - last_ms);
        last_ms = now_ms;
        // At 5 per second, 200 ms adds one token.
        tokens = std::min(tokens + elapsed * rate_per_s / 1000.0, burst);
    }
    if (cost > tokens) {
        return false;
    }
    tokens -= cost;
    return true;
}

}  // namespace quorvane
