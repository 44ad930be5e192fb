/*
 * Scales the per-member limits to the room on every call, so a changed member count or limit
 * counts from the next call on; the two buckets are the only lasting state. take() spends from
 * them, while would_take() and wait_ms() only read their levels against the same thresholds.
 */
#include "client/relay_budget.hpp"

#include <algorithm>
#include <cmath>

namespace quorvane::client {

namespace {

struct Scaled {
    double packets, byte_rate, byte_burst;
};

Scaled scale(const RelayLimits& limits, size_t others) {
    // The server computes these in floating point from its integer settings.
    const double f = static_cast<double>(std::max<size_t>(others, 1));
    // With the defaults and 3 others: 360 datagrams/s, 147456 bytes/s and a burst of 294912 bytes.
    return {limits.packets_per_s * f, limits.kbps * 1024.0 * f, limits.burst_kb * 1024.0 * f};
}

}  // namespace

bool RelayBudget::take(const RelayLimits& limits, size_t size, size_t others, uint64_t now_ms) {
    const Scaled s = scale(limits, others);
    if (!packets_.take(1.0, s.packets, s.packets, now_ms)) return false;
    return bytes_.take(static_cast<double>(size + IP_UDP_HEADER_BYTES), s.byte_rate, s.byte_burst, now_ms);
}

bool RelayBudget::would_take(const RelayLimits& limits, size_t size, size_t others, double reserve,
                             uint64_t now_ms) const {
    const Scaled s = scale(limits, others);
    const double cost = static_cast<double>(size + IP_UDP_HEADER_BYTES);
    return packets_.level(s.packets, s.packets, now_ms) >= 1.0 + reserve * s.packets &&
           bytes_.level(s.byte_rate, s.byte_burst, now_ms) >= cost + reserve * s.byte_burst;
}

uint64_t RelayBudget::wait_ms(const RelayLimits& limits, size_t size, size_t others, double reserve,
                              uint64_t now_ms) const {
    const Scaled s = scale(limits, others);
    const double cost = static_cast<double>(size + IP_UDP_HEADER_BYTES);
    const double need_packets = 1.0 + reserve * s.packets;
    const double need_bytes = cost + reserve * s.byte_burst;
    // The reserve counts towards the need, so a high one can rule out even a small datagram. Zero
    // rates must leave here, before the divisions below.
    if (need_packets > s.packets || need_bytes > s.byte_burst || s.packets <= 0 || s.byte_rate <= 0) return UINT64_MAX;
    const double short_packets = need_packets - packets_.level(s.packets, s.packets, now_ms);
    const double short_bytes = need_bytes - bytes_.level(s.byte_rate, s.byte_burst, now_ms);
    double wait = 0;
    // Both buckets refill at once, so the longer wait decides. With the defaults, one other
    // member, reserve 0.5 and no datagram tokens, 61 are needed: 61 * 1000 / 120 = 508.3, rounded
    // up to 509.
    if (short_packets > 0) wait = std::max(wait, short_packets * 1000.0 / s.packets);
    if (short_bytes > 0) wait = std::max(wait, short_bytes * 1000.0 / s.byte_rate);
    return static_cast<uint64_t>(std::ceil(wait));
}

}  // namespace quorvane::client
