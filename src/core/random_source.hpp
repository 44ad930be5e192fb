#pragma once
// The source of room codes and room ids. A running server (seed 0) draws them
// from the kernel's cryptographic generator (getrandom): a Mersenne Twister's
// state can be rebuilt from a few hundred outputs, and every RoomState shows a
// room id and a code, so a predictable engine would give away the codes of
// rooms not yet opened, private ones included. A non-zero seed gives the
// reproducible MT19937-64 sequence of that seed, for tests.

#include <array>
#include <cstddef>
#include <cstdint>
#include <random>

namespace quorvane {

class RandomSource {
public:
    // `seed` 0: getrandom; any other value: MT19937-64 seeded with it.
    explicit RandomSource(uint64_t seed);

    // One 64-bit value. Throws std::system_error if the kernel refuses (it
    // only blocks before its pool is first initialised at boot).
    uint64_t operator()();
    void discard(uint64_t n);

    bool seeded() const { return seeded_; }
    // Values drawn so far, whatever the generator.
    uint64_t draws() const { return draws_; }

private:
    static constexpr size_t POOL = 64;  // values fetched per getrandom call
    void refill();

    bool seeded_;
    std::mt19937_64 engine_;
    std::array<uint64_t, POOL> pool_{};
    size_t next_ = POOL;
    uint64_t draws_ = 0;
};

}  // namespace quorvane
