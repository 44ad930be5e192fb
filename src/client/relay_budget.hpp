#pragma once
// The relay's limits as the server applies them, mirrored on the sending
// side so that the client knows when the server would drop its datagrams and
// can say so (and pace itself) instead of losing them unseen.
//
// The server keeps ONE pair of buckets per sending member, whatever the
// destination: a datagram bucket and a byte bucket whose rate and burst are
// the allowance times the fan-out F = max(1, members - 1). So the client keeps
// one RelayBudget for all its peers on the relay path, charged in the same
// order with the same arithmetic, and asked before anything goes out.

#include <cstddef>
#include <cstdint>

#include "net/token_bucket.hpp"

namespace quorvane::client {

// The server's defaults; a deployment that changes them tells its clients.
struct RelayLimits {
    uint32_t kbps = 48;             // KB (1024 bytes) per second, per other member
    uint32_t burst_kb = 96;         // per other member
    uint32_t packets_per_s = 120;   // per other member
    uint32_t max_packet = 16384;    // payload bytes of one RelaySend
};

class RelayBudget {
public:
    // Charges a RelaySend with a payload of `size` bytes as the server does:
    // the datagram token first (kept when the byte bucket then refuses), then
    // the bytes. True when both granted. `others` is the number of other
    // members in the room (a departed host's entry counted), which scales the limits.
    bool take(const RelayLimits& limits, size_t size, size_t others, uint64_t now_ms);

    // Whether take() would grant now with `reserve` (0 to 1) of each burst
    // left over afterwards; changes nothing. Bulk traffic asks with a reserve
    // so that the game's own messages always find room.
    bool would_take(const RelayLimits& limits, size_t size, size_t others, double reserve, uint64_t now_ms) const;

    // Milliseconds until would_take() with that reserve can say yes (0: now);
    // UINT64_MAX when it never can (the datagram is larger than the burst).
    uint64_t wait_ms(const RelayLimits& limits, size_t size, size_t others, double reserve, uint64_t now_ms) const;

private:
    TokenBucket packets_;
    TokenBucket bytes_;
};

}  // namespace quorvane::client
