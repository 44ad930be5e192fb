/*
 * Charges reply bytes to one token bucket per /24, kept in a fixed set-associative table. Taking
 * tokens finds the prefix's entry or claims a way of its set, while giving back and the queries
 * only look up and never create one. The rate comes with each call and is not stored.
 */
#include "core/prefix_budget.hpp"

#include <algorithm>

#include "core/hash_mix.hpp"

namespace quorvane {
namespace {

// The tokens a bucket would hold at `now_ms` (the burst for one never used).
double projected_tokens(const TokenBucket& b, double rate_per_s, double burst, uint64_t now_ms) {
    if (b.tokens < 0.0) return burst;
    // A clock reading at or before the last one counts as no time passed, since the unsigned
    // difference would wrap. At 1000 per second, 200 tokens become 700 after 500 ms.
    const double elapsed = now_ms > b.last_ms ? static_cast<double>(now_ms - b.last_ms) : 0.0;
    return std::min(b.tokens + elapsed * rate_per_s / 1000.0, burst);
}

}  // namespace

PrefixBudget::PrefixBudget(uint64_t hash_key) : key_(hash_key), entries_(CAPACITY) {}

size_t PrefixBudget::set_of(uint32_t prefix) const { return hash_mix(prefix ^ key_) % SETS; }

template <typename Self>
auto* PrefixBudget::find_in(Self& self, uint32_t prefix) {
    auto* set = &self.entries_[self.set_of(prefix) * WAYS];
    for (size_t w = 0; w < WAYS; ++w) {
        if (set[w].used && set[w].prefix == prefix) return &set[w];
    }
    return static_cast<decltype(set)>(nullptr);
}

PrefixBudget::Entry* PrefixBudget::find(uint32_t prefix) { return find_in(*this, prefix); }

const PrefixBudget::Entry* PrefixBudget::find(uint32_t prefix) const { return find_in(*this, prefix); }

PrefixBudget::Entry& PrefixBudget::entry_for(uint32_t prefix, double rate_per_s, uint64_t now_ms) {
    if (Entry* found = find(prefix)) return *found;
    Entry* set = &entries_[set_of(prefix) * WAYS];
    Entry* chosen = nullptr;
    // Starting below zero lets the first used way be chosen even with no tokens, so chosen is set
    // when the loop ends.
    double most = -1.0;
    for (size_t w = 0; w < WAYS; ++w) {
        if (!set[w].used) {
            chosen = &set[w];
            break;
        }
        // A full bucket is as good as a fresh one; otherwise the nearest to full.
        const double tokens = projected_tokens(set[w].bucket, rate_per_s, rate_per_s, now_ms);
        if (tokens > most) {
            most = tokens;
            chosen = &set[w];
        }
    }
    *chosen = Entry{prefix, true, TokenBucket{}};
    // The reference holds only until a later claim hands this way to another prefix.
    return *chosen;
}

bool PrefixBudget::take(uint32_t address, double cost, double rate_per_s, uint64_t now_ms) {
    return entry_for(address >> 8, rate_per_s, now_ms).bucket.take(cost, rate_per_s, rate_per_s, now_ms);
}

void PrefixBudget::give_back(uint32_t address, double cost) {
    // The entry may have gone to another prefix since the take, and then nothing is returned.
    // Negative tokens mark a bucket not yet drawn from, which adding would corrupt.
    if (Entry* e = find(address >> 8); e != nullptr && e->bucket.tokens >= 0.0) e->bucket.tokens += cost;
}

size_t PrefixBudget::prefixes_held() const {
    return static_cast<size_t>(std::count_if(entries_.begin(), entries_.end(), [](const Entry& e) { return e.used; }));
}

double PrefixBudget::tokens_of(uint32_t address) const {
    const Entry* e = find(address >> 8);
    return e == nullptr ? -1.0 : e->bucket.tokens;
}

}  // namespace quorvane
