#include "core/member_index.hpp"

#include <algorithm>
#include <bit>

#include "core/hash_mix.hpp"

namespace quorvane {

namespace {

constexpr size_t MIN_CAPACITY = 64;

}  // namespace

size_t MemberIndex::home(uint64_t endpoint_key) const {
    return static_cast<size_t>(hash_mix(endpoint_key ^ hash_key_)) & (entries_.size() - 1);
}

size_t MemberIndex::locate(uint64_t endpoint_key) const {
    const size_t mask = entries_.size() - 1;
    size_t i = home(endpoint_key);
    // At most half full: an empty entry always ends the probe.
    while ((entries_[i].tag & OCCUPIED) != 0 && (entries_[i].tag & KEY_MASK) != endpoint_key) i = (i + 1) & mask;
    return i;
}

MemberIndex::Place MemberIndex::find(uint64_t endpoint_key) const {
    if (size_ == 0) return {};
    const Entry& e = entries_[locate(endpoint_key)];
    if ((e.tag & OCCUPIED) == 0) return {};
    return Place{e.room, static_cast<uint8_t>(e.tag >> 48)};
}

void MemberIndex::put(uint64_t endpoint_key, const Room* room, uint8_t slot) {
    if (2 * (size_ + 1) > entries_.size()) rehash(std::max(MIN_CAPACITY, 2 * entries_.size()));
    Entry& e = entries_[locate(endpoint_key)];
    if ((e.tag & OCCUPIED) == 0) ++size_;
    e.tag = OCCUPIED | (static_cast<uint64_t>(slot) << 48) | (endpoint_key & KEY_MASK);
    e.room = room;
}

bool MemberIndex::erase_if_at(uint64_t endpoint_key, const Room* room, uint8_t slot) {
    if (size_ == 0) return false;
    const size_t mask = entries_.size() - 1;
    size_t hole = locate(endpoint_key);
    Entry& e = entries_[hole];
    if ((e.tag & OCCUPIED) == 0 || e.room != room || static_cast<uint8_t>(e.tag >> 48) != slot) return false;
    e = Entry{};
    --size_;
    // Backward shift: each later entry of the run moves into the hole when
    // its home does not lie cyclically in (hole, its position].
    for (size_t i = (hole + 1) & mask; (entries_[i].tag & OCCUPIED) != 0; i = (i + 1) & mask) {
        const size_t h = home(entries_[i].tag & KEY_MASK);
        const bool stays = hole < i ? (hole < h && h <= i) : (hole < h || h <= i);
        if (stays) continue;
        entries_[hole] = entries_[i];
        entries_[i] = Entry{};
        hole = i;
    }
    return true;
}

void MemberIndex::reserve(size_t entries) {
    const size_t wanted = std::bit_ceil(std::max(MIN_CAPACITY, 2 * entries));
    if (wanted > entries_.size()) rehash(wanted);
}

void MemberIndex::rehash(size_t capacity) {
    std::vector<Entry> old(capacity);
    old.swap(entries_);
    for (const Entry& e : old) {
        if ((e.tag & OCCUPIED) != 0) entries_[locate(e.tag & KEY_MASK)] = e;
    }
}

}  // namespace quorvane
