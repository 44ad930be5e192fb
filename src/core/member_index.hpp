#pragma once
// The member index: endpoint -> the room and slot of the member it is. One
// flat table with open addressing (linear probing, deletion by backward
// shift), at most half full, so that the relay finds a sender's room with one
// probe into one array whatever the number of members. Strangers choose their
// sources, so the hash is keyed with a secret.

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvane {

struct Room;

class MemberIndex {
public:
    // The key spreads endpoints over the table; set it while the table is empty.
    void set_hash_key(uint64_t key) { hash_key_ = key; }

    struct Place {
        const Room* room = nullptr;
        uint8_t slot = 0;
    };
    // The place of `endpoint_key`; a null room when it has none.
    Place find(uint64_t endpoint_key) const;
    // Enters or replaces the place of `endpoint_key`. May grow the table (O(size) once per doubling).
    void put(uint64_t endpoint_key, const Room* room, uint8_t slot);
    // Removes the entry of `endpoint_key` when it names `room`'s `slot`; true when it did.
    bool erase_if_at(uint64_t endpoint_key, const Room* room, uint8_t slot);
    size_t size() const { return size_; }
    // Room for `entries` without growing.
    void reserve(size_t entries);

private:
    // `tag` packs the 48-bit endpoint key, the slot (bits 48..55) and an
    // occupied bit (63): one 16-byte entry per member.
    struct Entry {
        uint64_t tag = 0;
        const Room* room = nullptr;
    };
    static constexpr uint64_t OCCUPIED = uint64_t{1} << 63;
    static constexpr uint64_t KEY_MASK = (uint64_t{1} << 48) - 1;

    size_t home(uint64_t endpoint_key) const;
    size_t locate(uint64_t endpoint_key) const;  // its entry, or the empty one where it would go
    void rehash(size_t capacity);

    std::vector<Entry> entries_;  // a power of two in size, or empty
    size_t size_ = 0;
    uint64_t hash_key_ = 0;
};

}  // namespace quorvane
