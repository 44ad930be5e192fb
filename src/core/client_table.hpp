#pragma once
// The per-address client records, their idle order and the bound on idle
// records. Every change goes through the operations below, which keep the
// idle order exact; lookups hand out read-only views.

#include <cstddef>
#include <cstdint>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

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
    const Client* find(uint32_t address) const;
    bool contains(uint32_t address) const { return find(address) != nullptr; }
    // The record of `address`; throws std::out_of_range when there is none.
    const Client& at(uint32_t address) const { return records_.at(address); }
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

    size_t size() const { return records_.size(); }
    bool empty() const { return records_.empty(); }
    size_t idle_count() const { return idle_.size(); }
    // last_seen_ms of the idle record seen longest ago; 0 when none is idle.
    uint64_t oldest_idle_ms() const { return idle_.empty() ? 0 : idle_.begin()->first; }
    bool in_idle_order(uint32_t address, uint64_t last_seen_ms) const {
        return idle_.contains({last_seen_ms, address});
    }

    // Every record, for enumeration (a dump, a check).
    const std::unordered_map<uint32_t, Client>& records() const { return records_; }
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
    // Recounts the idle order from the records; empty when exact, else the
    // first disagreement. O(records).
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

    std::unordered_map<uint32_t, Client> records_;  // by IPv4 address
    // Idle records (no membership, no hosted room) by (last_seen_ms, address):
    // the first is the one seen longest ago, evicted first at the bound and
    // pruned first.
    std::set<std::pair<uint64_t, uint32_t>> idle_;
};

}  // namespace quorvane
