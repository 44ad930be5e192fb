#pragma once
// The per-address client records, their idle order and the bound on idle
// records. Every change goes through the operations below, which keep the
// idle order exact; lookups hand out read-only views.
//
// The records lie in a pool of fixed-size chunks, so a record never moves
// while it exists (callers hold references across other changes), and an
// index by address finds them: a flat table of (address, record number) that
// grows without a pause (GrowingTable), keyed with a secret since strangers
// choose their addresses. Every operation's work is bounded whatever the
// number of records.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <iterator>
#include <memory>
#include <utility>
#include <vector>

#include "core/growing_table.hpp"
#include "core/records.hpp"

namespace quorvane {

inline constexpr uint64_t CLIENT_IDLE_MS = 120000;
inline constexpr size_t MAX_IDLE_CLIENTS = 262144;

// How a restore from recorded rooms and clients comes by the per-address
// counts: recounted from the rooms, or as the client records hold them (a
// state that passed its checks, where they equal the rooms').
enum class RestoredCounts { recount, as_recorded };

class ClientTable {
public:
    using Record = std::pair<uint32_t, Client>;  // address, record

private:
    static constexpr uint32_t CHUNK_BITS = 9;  // about 50 KB: a new chunk costs microseconds
    static constexpr uint32_t CHUNK_SIZE = uint32_t{1} << CHUNK_BITS;
    struct Chunk {
        Record records[CHUNK_SIZE];
        bool used[CHUNK_SIZE] = {};
        uint32_t next_free[CHUNK_SIZE] = {};  // the free list, through unused records
    };

public:
    // Every record, in no meaningful order (a dump sorts): a forward range of Record.
    class Records {
    public:
        class iterator {
        public:
            using iterator_category = std::forward_iterator_tag;
            using value_type = Record;
            using difference_type = std::ptrdiff_t;
            using pointer = const Record*;
            using reference = const Record&;
            iterator() = default;
            reference operator*() const { return table_->record(index_); }
            pointer operator->() const { return &table_->record(index_); }
            iterator& operator++() {
                ++index_;
                skip();
                return *this;
            }
            iterator operator++(int) {
                iterator before = *this;
                ++*this;
                return before;
            }
            bool operator==(const iterator& other) const { return index_ == other.index_; }

        private:
            friend class Records;
            iterator(const ClientTable* table, size_t index) : table_(table), index_(index) { skip(); }
            void skip() {
                while (index_ < table_->pool_end() && !table_->used(index_)) ++index_;
            }
            const ClientTable* table_ = nullptr;
            size_t index_ = 0;
        };
        iterator begin() const { return iterator(table_, 0); }
        iterator end() const { return iterator(table_, table_->pool_end()); }
        size_t size() const { return table_->size(); }

    private:
        friend class ClientTable;
        explicit Records(const ClientTable* table) : table_(table) {}
        const ClientTable* table_;
    };

    // The key spreads addresses over the index; set it while the table is empty.
    void set_hash_key(uint64_t key) { index_.set_hash_key(key); }
    const Client* find(uint32_t address) const;
    bool contains(uint32_t address) const { return find(address) != nullptr; }
    // The record of `address`; throws std::out_of_range when there is none.
    const Client& at(uint32_t address) const;
    // The record of `address`, created when missing (the idle record seen
    // longest ago makes way when the idle records are at their bound).
    const Client& find_or_create(uint32_t address, uint64_t now_ms);
    // The record of `address` as find_or_create gives it, with last_seen_ms
    // set to `now_ms` (an idle record moves in the idle order): what every
    // datagram does to its sender's record, with one lookup. O(log idle) for
    // an idle record, O(1) for a member's.
    const Client& see(uint32_t address, uint64_t now_ms);
    // Drops the idle records not seen for more than CLIENT_IDLE_MS, then the
    // oldest idle records above the bound. Visits only what it drops.
    void prune(uint64_t now_ms);
    // The same in steps: drops at most `budget` records; true once nothing is left to drop.
    bool prune(uint64_t now_ms, size_t budget);

    size_t size() const { return index_.size(); }
    bool empty() const { return index_.size() == 0; }
    size_t idle_count() const { return idle_.size(); }
    // last_seen_ms of the idle record seen longest ago; 0 when none is idle.
    uint64_t oldest_idle_ms() const { return idle_.empty() ? 0 : idle_.begin()->first; }
    bool in_idle_order(uint32_t address, uint64_t last_seen_ms) const {
        return idle_.contains({last_seen_ms, address});
    }

    // Every record, for enumeration (a dump, a check).
    Records records() const { return Records(this); }
    // Replaces the table by `records` and recomputes the idle order; the
    // bound is restored at the next prune. With `counts` recount,
    // memberships and hosted_rooms are set to zero (the room table adds them
    // back as it is rebuilt, then settle_restored()); with as_recorded they
    // are kept as the records hold them.
    void restore(std::vector<std::pair<uint32_t, Client>> records, RestoredCounts counts = RestoredCounts::recount);
    // After the room table is rebuilt on restored records that it recounted:
    // every record that ends up holding nothing goes back into the idle
    // order. O(records).
    void settle_restored();
    // Recounts the idle order from the records and checks the index against
    // the pool; empty when exact, else the first disagreement. O(records).
    std::string fault() const;

private:
    // The per-address counts are the room table's: it alone changes them, as
    // its rooms change, through this.
    friend class RoomTable;
    // Adds to a record's memberships and hosted_rooms (never below 0) and keeps
    // the idle order exact. Does nothing when the record does not exist.
    void change_counts(uint32_t address, int memberships_delta, int hosted_delta);
    // Adds to a record's departing memberships and hosted rooms (the idle
    // order does not depend on them). Does nothing when the record does not exist.
    void change_departing(uint32_t address, int memberships_delta, int hosted_delta);
    void evict_idle_above(size_t limit);

    // An index entry: the address and its record's number + 1 (0: empty slot).
    struct Slot {
        static constexpr uint32_t DEAD = ~uint32_t{0};
        uint32_t address;
        uint32_t ref;

        bool empty() const { return ref == 0; }
        bool live() const { return ref != 0 && ref != DEAD; }
        bool holds(uint64_t key) const { return live() && address == key; }
        uint64_t key() const { return address; }
        static Slot tombstone() { return Slot{0, DEAD}; }
    };

    Client* find_mutable(uint32_t address);
    // A fresh record (default values, not in the idle order); null when the
    // address has one already.
    Client* create_if_missing(uint32_t address);
    void erase(uint32_t address);       // of an existing record
    void drop_oldest_idle();

    const Record& record(size_t n) const { return chunks_[n >> CHUNK_BITS]->records[n & (CHUNK_SIZE - 1)]; }
    Record& record(size_t n) { return chunks_[n >> CHUNK_BITS]->records[n & (CHUNK_SIZE - 1)]; }
    bool used(size_t n) const { return chunks_[n >> CHUNK_BITS]->used[n & (CHUNK_SIZE - 1)]; }
    size_t pool_end() const { return chunks_.size() * CHUNK_SIZE; }

    GrowingTable<Slot> index_;  // by IPv4 address
    std::vector<std::unique_ptr<Chunk>> chunks_;
    uint32_t free_head_ = 0;  // a free record's number + 1; 0: none
    // Idle records (no membership, no hosted room) by (last_seen_ms, address):
    // the first is the one seen longest ago, evicted first at the bound and
    // pruned first.
    std::set<std::pair<uint64_t, uint32_t>> idle_;
};

}  // namespace quorvane
