#include "client/random.hpp"

#include <sodium.h>

#include <algorithm>
#include <cstring>

namespace quorvane::client {

namespace {

// Per thread, so that one test's determinism never leaks into another
// thread's clients.
thread_local bool deterministic = false;
thread_local uint64_t stream_state = 0;

// splitmix64: enough for repeatable test runs; never used outside them.
uint64_t next_deterministic() {
    uint64_t z = (stream_state += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

void ensure_sodium() {
    // sodium_init is thread-safe and may be called again; the static makes
    // it one call per process. It fails only without any entropy source, in
    // which case randombytes_buf aborts rather than returning guessable bytes.
    static const int ready = sodium_init();
    (void)ready;
}

}  // namespace

void fill_random(std::span<uint8_t> out) {
    if (out.empty()) return;
    if (deterministic) {
        for (size_t i = 0; i < out.size(); i += 8) {
            const uint64_t v = next_deterministic();
            std::memcpy(out.data() + i, &v, std::min<size_t>(8, out.size() - i));
        }
        return;
    }
    ensure_sodium();
    randombytes_buf(out.data(), out.size());
}

uint64_t random_u64(bool nonzero) {
    uint64_t v = 0;
    do {
        fill_random(std::span<uint8_t>(reinterpret_cast<uint8_t*>(&v), sizeof v));
    } while (nonzero && v == 0);
    return v;
}

namespace testing {
void set_deterministic_random(uint64_t seed) {
    deterministic = seed != 0;
    stream_state = seed;
}
}  // namespace testing

}  // namespace quorvane::client
