/*
 * Each draw comes from the seeded engine or from a pool that starts out spent and is refilled
 * whole by the draw that finds it used up.
 */
#include "core/random_source.hpp"

#include <sys/random.h>

#include <cerrno>
#include <system_error>

namespace quorvane {

// engine_ is initialised from seeded_, which must therefore stay declared before it.
RandomSource::RandomSource(uint64_t seed) : seeded_(seed != 0), engine_(seeded_ ? seed : 1) {}

uint64_t RandomSource::operator()() {
    ++draws_;
    if (seeded_) return engine_();
    if (next_ == POOL) refill();
    const uint64_t value = pool_[next_];
    pool_[next_++] = 0;  // a value handed out is not kept
    return value;
}

void RandomSource::discard(uint64_t n) {
    // Real draws, so draws() counts the skipped values too.
    for (uint64_t i = 0; i < n; ++i) (*this)();
}

void RandomSource::refill() {
    auto* bytes = reinterpret_cast<unsigned char*>(pool_.data());
    size_t filled = 0;
    while (filled < sizeof(pool_)) {
        const ssize_t got = getrandom(bytes + filled, sizeof(pool_) - filled, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            throw std::system_error(errno, std::generic_category(), "getrandom");
        }
        filled += static_cast<size_t>(got);
    }
    // Not reached after a throw: next_ stays at POOL, so the next draw starts the refill again.
    next_ = 0;
}

}  // namespace quorvane
