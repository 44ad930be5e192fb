#pragma once
// Sorting millions of records by an unsigned key, as the state file's save
// and load do: 16 bits a pass, least significant first, each pass stable.
// Several times faster there than a comparison sort.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

// Sorts `items` by key(item), a number below 2^bits (a uint64_t); stable.
template <class T, class Key>
void radix_sort(std::vector<T>& items, unsigned bits, const Key& key) {
    // Below some thousands of items the passes over 65 536 counters cost more
    // than they save.
    if (items.size() < 4096) {
        std::stable_sort(items.begin(), items.end(), [&](const T& a, const T& b) { return key(a) < key(b); });
        return;
    }
    std::vector<T> buffer(items.size());
    std::vector<size_t> counts(65537);
    for (unsigned shift = 0; shift < bits; shift += 16) {
        std::fill(counts.begin(), counts.end(), 0);
        for (const T& item : items) ++counts[((key(item) >> shift) & 0xFFFF) + 1];
        for (size_t i = 1; i < counts.size(); ++i) counts[i] += counts[i - 1];
        for (const T& item : items) buffer[counts[(key(item) >> shift) & 0xFFFF]++] = item;
        items.swap(buffer);
    }
}

}  // namespace quorvane
