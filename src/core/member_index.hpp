#pragma once
// The member index: endpoint -> the room and slot of the member it is. A
// flat table with open addressing, at most half full, so that the relay finds
// a sender's room with one probe into one array whatever the number of
// members; it grows without a pause (GrowingTable: while it doubles, a few
// entries move per change and lookups consult both arrays). Strangers choose
// their sources, so the hash is keyed with a secret.

#include <cstddef>
#include <cstdint>
#include <string>

#include "core/growing_table.hpp"

namespace quorvane {

struct Room;

class MemberIndex {
public:
    // The key spreads endpoints over the table; set it while the table is empty.
    void set_hash_key(uint64_t key) { table_.set_hash_key(key); }

    struct Place {
        const Room* room = nullptr;
        uint8_t slot = 0;
    };
    // The place of `endpoint_key`; a null room when it has none.
    Place find(uint64_t endpoint_key) const;
    // Enters or replaces the place of `endpoint_key`. O(1) whatever the size, growth included.
    void put(uint64_t endpoint_key, const Room* room, uint8_t slot);
    // Removes the entry of `endpoint_key` when it names `room`'s `slot`; true when it did.
    bool erase_if_at(uint64_t endpoint_key, const Room* room, uint8_t slot);
    size_t size() const { return table_.size(); }
    // Room for `entries` without growing (O(size): for bulk loads).
    void reserve(size_t entries) { table_.reserve(entries); }
    // The table's own consistency; empty when sound. O(capacity).
    std::string fault() const { return table_.fault(); }

private:
    // `tag` packs the 48-bit endpoint key, the slot (bits 48..55), an
    // occupied bit (63) and a tombstone bit (62): one 16-byte entry per member.
    struct Entry {
        static constexpr uint64_t OCCUPIED = uint64_t{1} << 63;
        static constexpr uint64_t DEAD = uint64_t{1} << 62;
        static constexpr uint64_t KEY_MASK = (uint64_t{1} << 48) - 1;
        uint64_t tag;
        const Room* room;

        bool empty() const { return tag == 0; }
        bool live() const { return (tag & OCCUPIED) != 0; }
        bool holds(uint64_t key) const { return (tag & (OCCUPIED | KEY_MASK)) == (OCCUPIED | key); }
        uint64_t key() const { return tag & KEY_MASK; }
        uint8_t slot() const { return static_cast<uint8_t>(tag >> 48); }
        static Entry tombstone() { return Entry{DEAD, nullptr}; }
    };

    GrowingTable<Entry> table_;
};

}  // namespace quorvane
