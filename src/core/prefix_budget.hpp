#pragma once
// The reply budget per destination /24. Source addresses can be forged, so a
// request's reply may be aimed at a victim: each /24 that replies go to gets
// its own token bucket, so that forged requests aimed at one network draw at
// most that network's share and leave the rest of the server-wide budget to
// everyone else.
//
// Memory is fixed whatever sources are forged: a table of SETS x WAYS
// buckets, the set chosen by a keyed hash of the prefix. A bucket that has
// refilled to its burst is the same as a fresh one, so it may be handed to
// another prefix without changing what either is allowed; only when every
// way of a set is still in debt does the one nearest to full give way (that
// prefix starts over with a full bucket when it comes back). With the
// server-wide budget on, few prefixes can be in debt at once (a reply's debt
// is repaid within its size / rate seconds), far fewer than the table holds.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "net/token_bucket.hpp"

namespace quorvane {

class PrefixBudget {
public:
    static constexpr size_t SETS = 1024;
    static constexpr size_t WAYS = 4;
    static constexpr size_t CAPACITY = SETS * WAYS;

    // `hash_key` spreads prefixes over the sets; keep it secret, so that no
    // one can pick prefixes that crowd the set of another.
    explicit PrefixBudget(uint64_t hash_key);

    // Takes `cost` bytes from the bucket of address's /24 (rate `rate_per_s`
    // bytes per second, one second's worth of burst); false when it lacks them.
    bool take(uint32_t address, double cost, double rate_per_s, uint64_t now_ms);
    // Returns what `take` just granted for `address` (a reply that another
    // budget then refused).
    void give_back(uint32_t address, double cost);

    // The /24 prefixes that hold a bucket; at most CAPACITY.
    size_t prefixes_held() const;
    // The tokens of address's /24, or a negative value when it holds no bucket.
    double tokens_of(uint32_t address) const;

private:
    struct Entry {
        uint32_t prefix = 0;  // address >> 8
        bool used = false;
        TokenBucket bucket;
    };
    size_t set_of(uint32_t prefix) const;
    Entry& entry_for(uint32_t prefix, double rate_per_s, uint64_t now_ms);
    Entry* find(uint32_t prefix);
    const Entry* find(uint32_t prefix) const;
    // Both finds: a const Entry* for a const budget, an Entry* otherwise.
    template <typename Self>
    static auto* find_in(Self& self, uint32_t prefix);

    uint64_t key_;
    std::vector<Entry> entries_;  // CAPACITY entries, set s at [s * WAYS, s * WAYS + WAYS)
};

}  // namespace quorvane
