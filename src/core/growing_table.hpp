#pragma once
// A flat hash table with open addressing (linear probing, at most half full)
// that grows without a pause. When it has to double, the larger array is
// allocated (zeroed pages from the system, not written) and the entries of
// the old one move over a few slots per later insertion or removal, while
// lookups consult both arrays. Each operation's work is therefore bounded
// whatever the size; with no growth under way a lookup probes one array.
//
// While entries move, the old array only loses entries: a moved or removed
// entry leaves a tombstone there, never an empty slot, so that the probes of
// the entries still in it stay unbroken (a backward shift could carry an entry
// from beyond the migration cursor to before it, where it would never move).
// The current array never holds tombstones and removes by backward shift.
// Every key lives in at most one of the two arrays.
//
// Returning a large array to the system costs time in proportion to its pages
// (milliseconds for tens of megabytes), so an emptied old array is not freed
// in one go either: its pages are given back a few per later change.
//
// Slot: trivially copyable, all-zero bytes being an empty slot, with
//   bool empty() const;             // never held an entry since the array was made
//   bool live() const;              // holds an entry
//   bool holds(uint64_t key) const; // holds the entry of `key`
//   uint64_t key() const;           // of a live entry
//   static Slot tombstone();        // neither empty nor live
// The hash is keyed with a secret (strangers choose the keys).

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>
#include <sys/mman.h>
#include <string>
#include <type_traits>
#include <utility>

#include "core/hash_mix.hpp"

namespace quorvane {

template <class Slot>
class GrowingTable {
    static_assert(std::is_trivially_copyable_v<Slot>);

public:
    static constexpr size_t MIN_CAPACITY = 64;
    // Old slots visited per insertion or removal while growing. The old array
    // of capacity C holds about C/2 entries when growth starts; the new one
    // (2C) reaches half full after C/2 more insertions, by which time all C
    // old slots have been visited at 2 per insertion: 4 leaves a margin.
    static constexpr size_t MIGRATE_STEP = 4;
    // Arrays of at least this many bytes are mapped from the system directly
    // and given back RELEASE_STEP bytes per later change once emptied.
    static constexpr size_t MAPPED_BYTES = size_t{1} << 20;
    static constexpr size_t RELEASE_STEP = size_t{64} << 10;

    GrowingTable() = default;
    GrowingTable(const GrowingTable& other) : size_(other.size_), old_live_(other.old_live_),
                                              cursor_(other.cursor_), hash_key_(other.hash_key_) {
        cur_ = copy_of(other.cur_);
        old_ = copy_of(other.old_);
    }
    GrowingTable& operator=(const GrowingTable& other) {
        if (this != &other) {
            GrowingTable copy(other);
            swap(copy);
        }
        return *this;
    }
    GrowingTable(GrowingTable&& other) noexcept { swap(other); }
    GrowingTable& operator=(GrowingTable&& other) noexcept {
        swap(other);
        return *this;
    }
    ~GrowingTable() {
        release(cur_);
        release(old_);
        release_all(retired_);
    }

    // The key spreads keys over the table; set it while the table is empty.
    void set_hash_key(uint64_t key) { hash_key_ = key; }

    size_t size() const { return size_; }
    bool growing() const { return old_.slots != nullptr; }
    size_t capacity() const { return cur_.capacity; }

    const Slot* find(uint64_t key) const { return find_slot(key); }
    Slot* find(uint64_t key) { return find_slot(key); }

    // The live slot of `key` and false, or, when there is none, an empty slot
    // for it (counted in size()) and true: the caller makes it hold `key`
    // before any other operation on the table.
    std::pair<Slot*, bool> insert(uint64_t key) {
        if (growing()) migrate(MIGRATE_STEP);
        if (retired_.base != nullptr) release_some(retired_);
        if (Slot* s = find(key)) return {s, false};
        if (2 * (size_ + 1) > cur_.capacity) grow();
        ++size_;
        return {&cur_.slots[free_slot(cur_, key)], true};
    }

    // Removes the entry of `key` when `pred(slot)` holds for it; true when it did.
    template <class Pred>
    bool erase_if(uint64_t key, Pred&& pred) {
        if (growing()) migrate(MIGRATE_STEP);
        if (retired_.base != nullptr) release_some(retired_);
        if (cur_.slots != nullptr) {
            const size_t i = index_of(cur_, key);
            if (i != NONE) {
                if (!pred(std::as_const(cur_.slots[i]))) return false;
                remove_shifting(i);
                --size_;
                return true;
            }
        }
        if (old_.slots != nullptr) {
            const size_t i = index_of(old_, key);
            if (i != NONE) {
                if (!pred(std::as_const(old_.slots[i]))) return false;
                old_.slots[i] = Slot::tombstone();
                --size_;
                if (--old_live_ == 0) finish_growth();
                return true;
            }
        }
        return false;
    }
    bool erase(uint64_t key) {
        return erase_if(key, [](const Slot&) { return true; });
    }

    // Room for `entries` without growing; completes any growth under way.
    // O(size): for bulk loads, not for the serving path.
    void reserve(size_t entries) {
        complete_growth();
        const size_t wanted = std::bit_ceil(std::max(MIN_CAPACITY, 2 * entries));
        if (wanted <= cur_.capacity) return;
        Array bigger = allocate(wanted);
        // A bulk load fills the whole array at random places: huge pages spare
        // it a page walk per entry. (Not for growth while serving, where a
        // huge page's fault could wait on compaction.)
        if (mapped(wanted)) madvise(bigger.slots, wanted * sizeof(Slot), MADV_HUGEPAGE);
        for (size_t i = 0; i < cur_.capacity; ++i) {
            const Slot& s = cur_.slots[i];
            if (!s.empty()) bigger.slots[free_slot(bigger, s.key())] = s;
        }
        release(cur_);
        cur_ = bigger;
    }

    // Moves every entry still in the old array now.
    void complete_growth() {
        if (growing()) migrate(old_.capacity - cursor_);
    }

    void clear() {
        release(cur_);
        release(old_);
        release_all(retired_);
        size_ = 0;
        old_live_ = 0;
        cursor_ = 0;
    }

    // Calls fn(slot) for every live slot, in no meaningful order.
    template <class Fn>
    void for_each(Fn&& fn) const {
        for (const Array* a : {&cur_, &old_}) {
            for (size_t i = 0; i < a->capacity; ++i) {
                const Slot& s = a->slots[i];
                if (s.live()) fn(s);
            }
        }
    }

    // Empty when the arrays agree with the counts and every entry is found
    // where it lies, once; else the first disagreement. O(capacity).
    std::string fault() const {
        size_t cur_live = 0;
        for (size_t i = 0; i < cur_.capacity; ++i) {
            const Slot& s = cur_.slots[i];
            if (s.empty()) continue;
            if (!s.live()) return "tombstone in the current array";
            ++cur_live;
            if (find(s.key()) != &s) return "an entry of the current array is not found where it lies";
        }
        if (cur_.capacity != 0 && 2 * cur_live > cur_.capacity) return "current array more than half full";
        size_t old_live = 0;
        for (size_t i = 0; i < old_.capacity; ++i) {
            const Slot& s = old_.slots[i];
            if (!s.live()) continue;
            if (i < cursor_) return "a live entry behind the migration cursor";
            ++old_live;
            if (lookup(cur_, s.key()) != nullptr) return "a key in both arrays";
            if (lookup(old_, s.key()) != &s) return "an entry of the old array is not found where it lies";
        }
        if (old_live != old_live_) return "old array's live count wrong";
        if (growing() && old_live_ == 0) return "growth left unfinished with nothing to move";
        if (cur_live + old_live != size_) return "size differs from the entries";
        return {};
    }

private:
    struct Array {
        Slot* slots = nullptr;
        size_t capacity = 0;  // a power of two, or 0
    };
    static constexpr size_t NONE = ~size_t{0};

    // An array being given back to the system: [base + done, base + bytes) still mapped.
    struct Retired {
        unsigned char* base = nullptr;
        size_t bytes = 0;
        size_t done = 0;
    };

    static bool mapped(size_t capacity) { return capacity * sizeof(Slot) >= MAPPED_BYTES; }
    static Array allocate(size_t capacity) {
        // Fresh zero pages either way: allocation does not write the array.
        void* p = nullptr;
        if (mapped(capacity)) {
            p = mmap(nullptr, capacity * sizeof(Slot), PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) p = nullptr;
        } else {
            p = std::calloc(capacity, sizeof(Slot));
        }
        if (p == nullptr) throw std::bad_alloc();
        return Array{static_cast<Slot*>(p), capacity};
    }
    static void release(Array& a) {
        if (a.slots != nullptr && mapped(a.capacity)) {
            munmap(a.slots, a.capacity * sizeof(Slot));
        } else {
            std::free(a.slots);
        }
        a = Array{};
    }
    static void release_some(Retired& r) {
        const size_t n = std::min(RELEASE_STEP, r.bytes - r.done);
        madvise(r.base + r.done, n, MADV_DONTNEED);
        r.done += n;
        if (r.done == r.bytes) release_all(r);
    }
    static void release_all(Retired& r) {
        if (r.base != nullptr) munmap(r.base, r.bytes);
        r = Retired{};
    }
    static Array copy_of(const Array& a) {
        if (a.slots == nullptr) return {};
        Array c = allocate(a.capacity);
        std::memcpy(static_cast<void*>(c.slots), a.slots, a.capacity * sizeof(Slot));
        return c;
    }
    void swap(GrowingTable& other) noexcept {
        std::swap(cur_, other.cur_);
        std::swap(old_, other.old_);
        std::swap(size_, other.size_);
        std::swap(old_live_, other.old_live_);
        std::swap(cursor_, other.cursor_);
        std::swap(hash_key_, other.hash_key_);
        std::swap(retired_, other.retired_);
    }

    size_t home(uint64_t key, size_t capacity) const {
        return static_cast<size_t>(hash_mix(key ^ hash_key_)) & (capacity - 1);
    }
    size_t index_of(const Array& a, uint64_t key) const {
        if (a.slots == nullptr) return NONE;
        const size_t mask = a.capacity - 1;
        // At most half full (tombstones replace entries, never empty slots):
        // an empty slot always ends the probe.
        for (size_t i = home(key, a.capacity);; i = (i + 1) & mask) {
            const Slot& s = a.slots[i];
            if (s.holds(key)) return i;
            if (s.empty()) return NONE;
        }
    }
    Slot* lookup(const Array& a, uint64_t key) const {
        const size_t i = index_of(a, key);
        return i == NONE ? nullptr : &a.slots[i];
    }
    Slot* find_slot(uint64_t key) const {
        Slot* s = lookup(cur_, key);
        if (s != nullptr || old_.slots == nullptr) return s;
        return lookup(old_, key);
    }
    // The first empty slot of `key`'s probe in an array without tombstones.
    size_t free_slot(const Array& a, uint64_t key) const {
        const size_t mask = a.capacity - 1;
        size_t i = home(key, a.capacity);
        while (!a.slots[i].empty()) i = (i + 1) & mask;
        return i;
    }

    void grow() {
        // Never while a growth is under way (see MIGRATE_STEP), unless reserve()
        // was bypassed; finish it first so that there are never three arrays.
        complete_growth();
        if (cur_.slots == nullptr) {
            cur_ = allocate(MIN_CAPACITY);
            return;
        }
        old_ = cur_;
        old_live_ = size_;
        cursor_ = 0;
        cur_ = allocate(2 * old_.capacity);
    }

    void migrate(size_t slots) {
        const size_t end = std::min(old_.capacity, cursor_ + slots);
        for (; cursor_ < end; ++cursor_) {
            Slot& s = old_.slots[cursor_];
            if (!s.live()) continue;
            cur_.slots[free_slot(cur_, s.key())] = s;
            s = Slot::tombstone();
            if (--old_live_ == 0) break;
        }
        if (old_live_ == 0 || cursor_ >= old_.capacity) finish_growth();
    }

    void finish_growth() {
        if (mapped(old_.capacity)) {
            // One growth's pages are given back long before the next growth
            // ends (far fewer steps than insertions); a leftover goes at once.
            release_all(retired_);
            retired_ = Retired{reinterpret_cast<unsigned char*>(old_.slots), old_.capacity * sizeof(Slot), 0};
            old_ = Array{};
        } else {
            release(old_);
        }
        old_live_ = 0;
        cursor_ = 0;
    }

    // Backward shift in the current array: each later entry of the run moves
    // into the hole when its home does not lie cyclically in (hole, its place].
    void remove_shifting(size_t hole) {
        const size_t mask = cur_.capacity - 1;
        cur_.slots[hole] = Slot{};
        for (size_t i = (hole + 1) & mask; !cur_.slots[i].empty(); i = (i + 1) & mask) {
            const size_t h = home(cur_.slots[i].key(), cur_.capacity);
            const bool stays = hole < i ? (hole < h && h <= i) : (hole < h || h <= i);
            if (stays) continue;
            cur_.slots[hole] = cur_.slots[i];
            cur_.slots[i] = Slot{};
            hole = i;
        }
    }

    Array cur_;
    Array old_;            // while growing: the array being emptied into cur_
    size_t size_ = 0;      // live entries in both
    size_t old_live_ = 0;  // live entries still in old_
    size_t cursor_ = 0;    // old_ slots below it hold no live entry
    uint64_t hash_key_ = 0;
    Retired retired_;      // an emptied old array, its pages going back
};

}  // namespace quorvane
