#pragma once
// The finaliser of SplitMix64: spreads every input bit over the whole word, so
// that keys which differ in a few low bits (ports, the last octet) land far
// apart in the core's hashed tables. The tables XOR a key of their own in
// first, drawn at start, so which keys share a bucket is not known to senders.

#include <cstdint>

namespace quorvane {

inline uint64_t hash_mix(uint64_t x) {
    x ^= x >> 30;
    x *= 0xBF58476D1CE4E5B9ull;
    x ^= x >> 27;
    x *= 0x94D049BB133111EBull;
    x ^= x >> 31;
    return x;
}

}  // namespace quorvane
