#include "client/relay_budget.hpp"

#include <algorithm>

namespace quorvane::client {

bool RelayBudget::Bucket::take(double cost, double rate, double burst, uint64_t now_ms) {
    if (tokens < 0) {
        tokens = burst;
        last_ms = now_ms;
    }
    if (now_ms > last_ms) {
        tokens = std::min(tokens + static_cast<double>(now_ms - last_ms) * rate / 1000.0, burst);
        last_ms = now_ms;
    }
    if (cost > tokens) return false;
    tokens -= cost;
    return true;
}

bool RelayBudget::take(const RelayLimits& limits, size_t size, size_t others, uint64_t now_ms) {
    const double f = static_cast<double>(std::max<size_t>(others, 1));
    const double packets = limits.packets_per_s * f;
    // The server takes the datagram token first and keeps it when the byte bucket refuses.
    if (!packets_.take(1.0, packets, packets, now_ms)) return false;
    return bytes_.take(static_cast<double>(size + RELAY_OVERHEAD), limits.kbps * 1024.0 * f,
                       limits.burst_kb * 1024.0 * f, now_ms);
}

}  // namespace quorvane::client
