#pragma once
// Work on large states in pieces on several threads: the save's encoding,
// the load's reading and checks. The work is memory-bound (a cache miss or
// more per record), so threads shorten it almost in proportion.

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <thread>
#include <vector>

namespace quorvane {

inline constexpr unsigned MAX_STATE_THREADS = 8;

// Runs work(i) for every i below `count`, on up to MAX_STATE_THREADS threads
// (never more than the machine has); a single piece runs on this thread.
template <class Work>
void in_parallel(size_t count, const Work& work) {
    const unsigned threads = static_cast<unsigned>(
        std::min<size_t>({count, MAX_STATE_THREADS, std::max(1u, std::thread::hardware_concurrency())}));
    if (threads <= 1) {
        for (size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<size_t> next{0};
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < threads; ++t) {
        pool.emplace_back([&] {
            for (size_t i = next++; i < count; i = next++) work(i);
        });
    }
    for (std::thread& thread : pool) thread.join();
}

}  // namespace quorvane
