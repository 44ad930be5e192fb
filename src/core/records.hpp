#pragma once
// The records of the core: rooms, their members, and per-address clients.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "core/node_reserve.hpp"
#include "net/token_bucket.hpp"
#include "net/endpoint.hpp"
#include "protocol/framing.hpp"

namespace quorvane {

// Age in ms of a time stamp; a stamp later than `now_ms` has age 0, so that a
// tick with an earlier time never expires what was just refreshed.
inline constexpr uint64_t age_ms(uint64_t now_ms, uint64_t stamp_ms) {
    return now_ms > stamp_ms ? now_ms - stamp_ms : 0;
}

struct Member {
    uint8_t slot = 0;  // 0 for the host; never reused within a room
    Endpoint endpoint;  // public endpoint as this server sees it
    std::vector<Endpoint> private_endpoints;  // at most 4
    uint64_t session = 0;
    uint64_t last_seen_ms = 0;
    // Rate state, not part of any index: the relay spends it through the
    // read-only view the room table hands out.
    mutable TokenBucket relay_bytes_bucket;
    mutable TokenBucket relay_packets_bucket;
};

// An entry of the list index: the room's code, and whether an expiry has
// judged the room to go (it then counts apart, so that once the expiry's
// verdicts are in force a page skips it at no extra cost).
struct ListedRoom {
    std::string code;
    // Changed in place by the list index's set_departing, which counts it
    // again in every node above: not part of the order.
    mutable bool departing = false;
};

// The entries of a subtree of the list index: all of them, and those departing.
struct ListCountsMeta {
    // Written by the tree's node update through the node's const view, as the tree's own updates are.
    mutable size_t all = 0;
    mutable size_t departing = 0;
};

// Keeps in every node of the list index the entries of its subtree, all and
// departing, and finds an entry by its order among all entries or among
// those not departing, in O(log n).
template <class NodeCItr, class NodeItr, class CmpFn, class Alloc>
class ListCounts {
public:
    using metadata_type = ListCountsMeta;
    using const_iterator = typename NodeCItr::value_type;

    // The entry at `order` counting every entry, or only those not departing
    // when `skip_departing`; end when there are not that many.
    const_iterator find_by_order(size_t order, bool skip_departing) const {
        NodeCItr it = node_begin();
        const NodeCItr end = node_end();
        while (it != end) {
            const NodeCItr left = it.get_l_child();
            const size_t before = left == end ? 0 : counted(left.get_metadata(), skip_departing);
            const size_t self = skip_departing && (*it)->second.departing ? 0 : 1;
            if (order < before) {
                it = left;
            } else if (order == before && self == 1) {
                return *it;
            } else {
                order -= before + self;
                it = it.get_r_child();
            }
        }
        return this->end();
    }
    // Every entry, or those not departing.
    size_t count(bool skip_departing) const {
        const NodeCItr root = node_begin();
        return root == node_end() ? 0 : counted(root.get_metadata(), skip_departing);
    }

    // Marks `entry` departing or not and counts it again in every node above
    // it: O(log n), and nothing in the tree moves.
    void set_departing(const_iterator entry, bool departing) const {
        constexpr size_t MAX_DEPTH = 128;  // a red-black tree of 2^63 entries is not as deep
        NodeCItr path[MAX_DEPTH];
        size_t depth = 0;
        const CmpFn before;
        const NodeCItr end = node_end();
        for (NodeCItr it = node_begin(); it != end && depth < MAX_DEPTH;) {
            path[depth++] = it;
            const auto& key = (*it)->first;
            if (before(entry->first, key)) {
                it = it.get_l_child();
            } else if (before(key, entry->first)) {
                it = it.get_r_child();
            } else {
                break;
            }
        }
        entry->second.departing = departing;
        while (depth > 0) recount(path[--depth], end);
    }

protected:
    void operator()(NodeItr it, NodeCItr end) const { recount(it, end); }
    virtual ~ListCounts() = default;

private:
    template <class Node>
    static void recount(Node it, NodeCItr end) {
        size_t all = 1;
        size_t departing = (*it)->second.departing ? 1 : 0;
        for (const Node child : {it.get_l_child(), it.get_r_child()}) {
            if (child == end) continue;
            all += child.get_metadata().all;
            departing += child.get_metadata().departing;
        }
        it.get_metadata().all = all;
        it.get_metadata().departing = departing;
    }
    static size_t counted(const metadata_type& m, bool skip_departing) {
        return skip_departing ? m.all - m.departing : m.all;
    }
    virtual NodeCItr node_begin() const = 0;
    virtual NodeCItr node_end() const = 0;
    virtual typename NodeItr::value_type end() = 0;
    virtual const_iterator end() const = 0;
};

// Order-statistic tree of the listable rooms: (created_ms, list_seq) -> room code.
using ListableKey = std::pair<uint64_t, uint64_t>;
using ListableIndex = __gnu_pbds::tree<ListableKey, ListedRoom, std::greater<ListableKey>, __gnu_pbds::rb_tree_tag,
                                       ListCounts>;

// The clients that hold nothing in the server, oldest first: (idle_key, address).
using IdleOrder = std::set<std::pair<uint64_t, uint32_t>>;

struct Room;
// The rooms by code.
// The rooms by code; a restore takes its nodes from a reserve allocated ahead.
using RoomMap = std::map<std::string, Room, std::less<>, ReservingAllocator<std::pair<const std::string, Room>>>;

class RoomTable;

// Where the room table holds a room: its entry in the expiry schedule, its
// places in the table's map and list index (so that a change or a removal
// searches no tree) and among the verdicts of the expiry under way. The room
// table's own bookkeeping: no one else reads or writes it. It belongs to the
// record in the table, so a copy or a moved-from room (a saved state's, a
// test's) holds none.
class RoomPlaces {
public:
    RoomPlaces() = default;
    RoomPlaces(const RoomPlaces&) noexcept {}
    RoomPlaces(RoomPlaces&&) noexcept {}
    RoomPlaces& operator=(const RoomPlaces&) noexcept { return clear(); }
    RoomPlaces& operator=(RoomPlaces&&) noexcept { return clear(); }

private:
    friend class RoomTable;
    RoomPlaces& clear() {
        schedule = Schedule{};
        table_place = RoomMap::iterator{};
        list_place = ListableIndex::point_iterator{};
        verdict_place = NO_VERDICT;
        return *this;
    }
    static constexpr uint32_t NOT_SCHEDULED = 0xFFFFFFFFu;
    static constexpr uint32_t NO_VERDICT = 0xFFFFFFFFu;
    // Where the expiry schedule holds the room.
    struct Schedule {
        uint64_t due_ms = 0;            // never later than the first time a limit of the room is passed
        uint32_t slot = NOT_SCHEDULED;  // wheel slot, or a marker of RoomTable
        uint32_t position = 0;          // index within the slot
        uint32_t round = 0;  // the slot's round when the room went in (an expiry takes a slot's rooms by round)
    };
    Schedule schedule;
    RoomMap::iterator table_place{};
    ListableIndex::point_iterator list_place{};  // while listable
    uint32_t verdict_place = NO_VERDICT;         // while the expiry under way holds a verdict for the room
};

struct Room {
    std::string room_code;
    uint64_t room_id = 0;
    uint64_t password_hash = 0;  // 0 = no password
    uint64_t created_ms = 0;
    uint32_t game_version = 0;
    uint8_t flags = 0;
    uint8_t mode = 0;
    uint8_t player_count = 0;
    uint8_t max_players = 2;
    uint8_t next_slot = 1;  // 255: no more joins
    std::string title;
    std::string map;
    std::string details;
    std::vector<Member> members;  // element 0 is the host
    bool host_gone = false;       // host left a running game; element 0 stays, detached
    bool game_started = false;
    uint64_t game_started_ms = 0;
    std::vector<uint8_t> player_houses;
    uint64_t list_seq = 0;  // creation order, a tie-breaker for the room list index
    RoomPlaces places;      // the room table's alone
};

struct MemberRef {
    std::string room_code;
    uint8_t slot = 0;
};

struct Client {
    // Rate state, not part of any index: spent through the read-only view the
    // client table hands out.
    mutable TokenBucket control_bucket;
    mutable TokenBucket join_bucket;
    int32_t memberships = 0;   // hosts and members with this address
    int32_t hosted_rooms = 0;  // rooms whose attached host has this address
    // Of these, the ones that the expiry under way has judged to go; written
    // only by the room table.
    int32_t departing_memberships = 0;
    int32_t departing_hosted = 0;
    uint64_t last_seen_ms = 0;
    // Idle-order bookkeeping, written only by the ClientTable.
    uint64_t idle_key = 0;
    bool in_idle_order = false;
    IdleOrder::iterator idle_place{};  // while in_idle_order
};

struct ServerCounters {
    uint64_t rooms_created = 0;
    uint64_t joins = 0;
    uint64_t refused_joins = 0;
    uint64_t rate_limited = 0;
    uint64_t relay_packets = 0;
    uint64_t relay_bytes = 0;
    uint64_t relay_dropped = 0;
    // Datagrams dropped as malformed, by message type number (only the types
    // the server decodes ever count).
    std::array<uint64_t, 13> malformed{};

    void count_malformed(MessageType type) { ++malformed[static_cast<size_t>(type)]; }
    uint64_t malformed_of(MessageType type) const { return malformed[static_cast<size_t>(type)]; }
};

}  // namespace quorvane
