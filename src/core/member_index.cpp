/*
 * Keeps each member's place in a growing hash table, cutting endpoint keys to 48 bits on every
 * path so that lookups, writes and removals agree.
 */
#include "core/member_index.hpp"

namespace quorvane {

MemberIndex::Place MemberIndex::find(uint64_t endpoint_key) const {
    const Entry* e = table_.find(endpoint_key & Entry::KEY_MASK);
    if (e == nullptr) return {};
    return Place{e->room, e->slot()};
}

void MemberIndex::put(uint64_t endpoint_key, const Room* room, uint8_t slot) {
    const uint64_t key = endpoint_key & Entry::KEY_MASK;
    Entry* e = table_.insert(key).first;
    e->tag = Entry::OCCUPIED | (static_cast<uint64_t>(slot) << 48) | key;
    e->room = room;
}

bool MemberIndex::erase_if_at(uint64_t endpoint_key, const Room* room, uint8_t slot) {
    // Matching room and slot too spares an entry that put has since pointed elsewhere.
    return table_.erase_if(endpoint_key & Entry::KEY_MASK,
                           [&](const Entry& e) { return e.room == room && e.slot() == slot; });
}

}  // namespace quorvane
