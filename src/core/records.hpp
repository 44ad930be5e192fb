#pragma once
// The records of the core: rooms, their members, and per-address clients.

#include <cstdint>
#include <string>
#include <vector>

#include "core/token_bucket.hpp"
#include "net/endpoint.hpp"

namespace quorvane {

struct Member {
    uint8_t slot = 0;  // 0 for the host; never reused within a room
    Endpoint endpoint;  // public endpoint as this server sees it
    std::vector<Endpoint> private_endpoints;  // at most 4
    uint64_t session = 0;
    uint64_t last_seen_ms = 0;
    TokenBucket relay_bytes_bucket;
    TokenBucket relay_packets_bucket;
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
};

struct MemberRef {
    std::string room_code;
    uint8_t slot = 0;
};

struct Client {
    TokenBucket control_bucket;
    TokenBucket join_bucket;
    int32_t memberships = 0;   // hosts and members with this address
    int32_t hosted_rooms = 0;  // rooms whose attached host has this address
    uint64_t last_seen_ms = 0;
    // Idle-order bookkeeping of the client table (see Server::clients_idle).
    uint64_t idle_key = 0;
    bool in_idle_order = false;
};

struct ServerCounters {
    uint64_t rooms_created = 0;
    uint64_t joins = 0;
    uint64_t refused_joins = 0;
    uint64_t rate_limited = 0;
    uint64_t relay_packets = 0;
    uint64_t relay_bytes = 0;
    uint64_t relay_dropped = 0;
};

}  // namespace quorvane
