#pragma once
// The rendezvous core. Pure: datagrams and times in, datagrams out. It never
// touches a socket or reads the monotonic clock; `now_ms` is the main loop's
// monotonic time in milliseconds.

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include <ext/pb_ds/assoc_container.hpp>
#include <ext/pb_ds/tree_policy.hpp>

#include "config/settings.hpp"
#include "core/records.hpp"
#include "core/token_bucket.hpp"
#include "net/endpoint.hpp"
#include "protocol/messages.hpp"
#include "stats/game_stats.hpp"

namespace quorvane {

// Takes one log line without prefix or line end.
using LogSink = std::function<void(const std::string&)>;

inline constexpr size_t ROOM_LIST_PAGE = 16;
inline constexpr int ROOM_CODE_ATTEMPTS = 100;
inline constexpr uint64_t CLIENT_IDLE_MS = 120000;
inline constexpr size_t MAX_IDLE_CLIENTS = 262144;
inline constexpr size_t TOP_LIST_LENGTH = 10;
inline constexpr double UDP_IP_OVERHEAD = 28.0;

struct CounterSnapshot {
    uint64_t uptime_s = 0;
    uint32_t rooms = 0;
    uint32_t public_rooms = 0;
    uint32_t players = 0;
    uint64_t relay_packets = 0;
    uint64_t relay_bytes = 0;
    uint64_t relay_dropped = 0;
    uint64_t rooms_created = 0;
    uint64_t joins = 0;
    uint64_t refused_joins = 0;
    uint64_t rate_limited = 0;
    uint32_t lobbies_open = 0;
    uint32_t games_running = 0;
};

// Running counts kept where rooms change, so that reports never walk the rooms.
struct RoomTallies {
    uint32_t public_rooms = 0;   // public and open
    uint32_t lobbies_open = 0;   // game not started
    uint32_t games_running = 0;  // game started
};

// Order-statistic tree of the listable rooms: (created_ms, list_seq) -> room code.
using ListableKey = std::pair<uint64_t, uint64_t>;
using ListableIndex =
    __gnu_pbds::tree<ListableKey, std::string, std::greater<ListableKey>, __gnu_pbds::rb_tree_tag,
                     __gnu_pbds::tree_order_statistics_node_update>;

struct MemberLookup {
    Room* room = nullptr;
    Member* member = nullptr;
    explicit operator bool() const { return member != nullptr; }
};

class Server {
public:
    // `seed` 0 takes the seed from the system; any other value makes room
    // codes and ids reproducible.
    Server(Settings settings, uint64_t seed);

    // Processes one received datagram; appends the answers to `out` in send order.
    void handle_datagram(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                         std::vector<OutgoingDatagram>& out);
    // Once-a-second expiry and housekeeping.
    void tick(uint64_t now_ms);
    // The plain-text status report.
    std::string status_text(uint64_t now_ms);
    CounterSnapshot counters_snapshot(uint64_t now_ms) const;

    // ---- state (fields in the order of the data model) ----
    LogSink log_sink;
    std::function<int64_t()> wall_clock;  // Unix seconds; the system clock when empty
    Settings settings;
    std::mt19937_64 rng;
    uint64_t first_seen_ms = 0;
    uint64_t latest_ms = 0;
    bool has_first_seen = false;
    std::map<std::string, Room> rooms;
    std::unordered_map<uint64_t, MemberRef> member_index;  // endpoint_key -> membership
    std::unordered_map<uint32_t, Client> clients;          // by IPv4 address
    TokenBucket relay_total_bucket;
    ServerCounters counters;
    GameStats stats;
    bool stats_dirty = false;

    // ---- bookkeeping beyond the data model ----
    // Idle clients (no membership, no hosted room) ordered by (last_seen_ms, address):
    // the first is the one seen longest ago, evicted first at the table's bound
    // and pruned first by expiry.
    std::set<std::pair<uint64_t, uint32_t>> clients_idle;
    RoomTallies tallies;
    // Public and open rooms, newest first: key (created_ms, list_seq) descending,
    // value the room code. An order-statistic tree, so that a page at any start
    // costs O(log n + page). Holds exactly the rooms whose flags have public and
    // open; `listable_consistent` recounts it.
    ListableIndex listable;
    uint64_t next_list_seq = 0;
    TokenBucket reply_bucket;  // server-wide budget of RoomList/StatusReply bytes
    // Moves whenever `stats` changes: bump it wherever `stats_dirty` is set and
    // when statistics are loaded or assigned. The status report rebuilds its
    // most-played lines only when this or `stats.total` has moved.
    uint64_t stats_version = 0;
    // The most-played lines of the status report, and the (stats_version,
    // stats.total) they were built from.
    std::string top_lists_text;
    uint64_t top_lists_version = 0;
    uint64_t top_lists_total = 0;
    bool top_lists_valid = false;

    // ---- operations shared by the handlers ----
    MemberLookup find_member(const Endpoint& e);
    void log_event(const std::string& text, const Endpoint* from = nullptr);
    int64_t wall_seconds() const;

    // The Client of `address`, created when missing (evicting the idle record
    // seen longest ago when the table is at its bound).
    Client& find_or_create_client(uint32_t address, uint64_t now_ms);
    Client* find_client(uint32_t address);
    // Adds to a client's memberships and hosted_rooms (never below 0) and keeps
    // the idle order up to date. Does nothing when the client does not exist.
    void change_client_counts(uint32_t address, int memberships_delta, int hosted_delta);
    // Charges a reply that anyone may ask for (RoomList, StatusReply) to the
    // server-wide reply budget; false: drop it and count it in rate_limited.
    bool charge_reply(size_t bytes, uint64_t now_ms);

    // Room bookkeeping: call `untally_room` before changing a room's flags or
    // game_started, `tally_room` after; both keep `tallies` and `listable` exact.
    void tally_room(const Room& room);
    void untally_room(const Room& room);
    // Recounts `tallies` and `listable` from `rooms`; true when both are exact.
    // For tests and the core fuzz target: O(rooms).
    bool listable_consistent() const;

    // ---- handlers (one file each) ----
    void on_host_room(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                      std::vector<OutgoingDatagram>& out);
    void on_join_room(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                      std::vector<OutgoingDatagram>& out);
    void on_leave_room(const Endpoint& from, std::span<const uint8_t> bytes);
    void on_list_rooms(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                       std::vector<OutgoingDatagram>& out);
    void on_relay_send(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                       std::vector<OutgoingDatagram>& out);

    // ---- room life (rooms.cpp) ----
    void mark_game_started(Room& room, uint64_t now_ms);
    RoomState room_state_for(const Room& room) const;
    JoinReply join_reply_for(const Room& room, const Member& member, const Endpoint& endpoint) const;
    void member_left(Room& room, uint8_t slot, const std::string& reason);
    void host_left(Room& room, const std::string& reason);
    void remove_room(std::string code, const std::string& reason);
};

}  // namespace quorvane
