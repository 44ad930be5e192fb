#pragma once
// The relay's per-link limits as the server applies them, mirrored on the
// sending side so that the client knows when the server would drop its
// datagrams and can say so instead of losing them unseen.

#include <cstddef>
#include <cstdint>

namespace quorvane::client {

// The server's defaults; a deployment that changes them tells its clients.
struct RelayLimits {
    uint32_t kbps = 48;             // KB (1024 bytes) per second, per other member
    uint32_t burst_kb = 96;         // per other member
    uint32_t packets_per_s = 120;   // per other member
    uint32_t max_packet = 16384;    // payload bytes of one RelaySend
};

// The relay charges this much IP/UDP overhead per forwarded datagram.
inline constexpr size_t RELAY_OVERHEAD = 28;

class RelayBudget {
public:
    // True when a payload of `size` bytes fits both budgets now; `others` is
    // the number of other members in the room, which scales the limits.
    bool take(const RelayLimits& limits, size_t size, size_t others, uint64_t now_ms);

private:
    struct Bucket {
        double tokens = -1.0;  // negative: not started
        uint64_t last_ms = 0;
        bool take(double cost, double rate, double burst, uint64_t now_ms);
    };
    Bucket packets_;
    Bucket bytes_;
};

}  // namespace quorvane::client
