#pragma once
// The library's one source of randomness: sessions, probe tokens, keys and
// everything else a stranger must not guess. It comes from the system's
// generator (libsodium's randombytes_buf, which reads getrandom), never from
// a seed the game chooses.

#include <cstdint>
#include <span>

namespace quorvane::client {

// Fills `out` with unpredictable bytes. Never fails.
void fill_random(std::span<uint8_t> out);
// A random 64-bit number, never 0 when nonzero is true.
uint64_t random_u64(bool nonzero = false);

namespace testing {
// For the library's own tests and fuzz targets only (not in the public header):
// makes fill_random on the calling thread a deterministic stream from `seed`,
// so that a run can be repeated. 0 gives the system's generator back.
void set_deterministic_random(uint64_t seed);
}  // namespace testing

}  // namespace quorvane::client
