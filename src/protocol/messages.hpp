#pragma once
// Every message of the protocol: its record, and the decoder or encoder the
// server (or the query client) needs. Client-side codecs live in src/client.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint.hpp"
#include "protocol/framing.hpp"

namespace quorvane {

// Bits of a room's flags byte; the other five bits are kept and listed unchanged.
struct RoomFlags {
    static constexpr uint8_t public_ = 0x01;       // shown in the room list
    static constexpr uint8_t has_password = 0x02;  // joiners must give the password value
    static constexpr uint8_t open = 0x04;          // accepts joins (lobby)
};

enum class GameMode : uint8_t { versus = 0, coop_skirmish = 1, coop_campaign = 2 };

enum class ReplyCode : uint8_t {
    ok = 0,
    room_not_found = 1,
    wrong_password = 2,
    room_full = 3,
    room_closed = 4,
    version_mismatch = 5,
    too_many_attempts = 6,
    server_full = 7,
    address_limit = 8,
};

inline constexpr size_t ROOM_TEXT_CAP = 40;
inline constexpr size_t JOIN_CODE_CAP = 16;
inline constexpr size_t STATUS_TEXT_CAP = 60000;

struct MemberEntry {
    uint8_t slot = 0;
    Endpoint endpoint;
    std::vector<Endpoint> private_endpoints;
    friend bool operator==(const MemberEntry&, const MemberEntry&) = default;
};

struct RoomListEntry {
    std::string room_code;
    std::string title;
    std::string map;
    std::string details;
    uint8_t mode = 0;
    uint8_t player_count = 0;
    uint8_t max_players = 0;
    uint8_t flags = 0;
    uint32_t game_version = 0;
    friend bool operator==(const RoomListEntry&, const RoomListEntry&) = default;
};

// ---- client to server ----

struct HostRoom {
    uint64_t session = 0;
    uint32_t game_version = 0;
    uint8_t flags = 0;
    uint64_t password_hash = 0;
    uint8_t mode = 0;
    uint8_t player_count = 0;
    uint8_t max_players = 0;
    std::string title;
    std::string map;
    std::string details;
    std::vector<Endpoint> private_endpoints;
    std::vector<uint8_t> player_houses;  // at most 8
    friend bool operator==(const HostRoom&, const HostRoom&) = default;
};

struct JoinRoom {
    uint64_t session = 0;
    uint32_t game_version = 0;
    std::string join_code;  // cap 16
    uint64_t password_hash = 0;
    std::vector<Endpoint> private_endpoints;
    friend bool operator==(const JoinRoom&, const JoinRoom&) = default;
};

struct LeaveRoom {
    uint64_t session = 0;
};

struct ListRooms {
    uint32_t reserved = 0;
    uint16_t start = 0;
};

struct RelaySend {
    uint64_t session = 0;
    uint8_t to_slot = 0;
    std::span<const uint8_t> payload;  // view into the received datagram
};

HostRoom decode_host_room(std::span<const uint8_t> bytes);
JoinRoom decode_join_room(std::span<const uint8_t> bytes);
LeaveRoom decode_leave_room(std::span<const uint8_t> bytes);
ListRooms decode_list_rooms(std::span<const uint8_t> bytes);
RelaySend decode_relay_send(std::span<const uint8_t> bytes);

// ---- server to client ----

struct RoomState {
    ReplyCode status = ReplyCode::ok;
    std::string region;
    std::string room_code;
    uint64_t room_id = 0;
    Endpoint host_endpoint;
    std::vector<MemberEntry> members;  // every member except the host
    friend bool operator==(const RoomState&, const RoomState&) = default;
};

struct JoinReply {
    ReplyCode result = ReplyCode::ok;
    std::string region;
    std::string room_code;
    uint8_t slot = 0;
    uint64_t room_id = 0;
    Endpoint your_endpoint;
    uint8_t host_slot = 0;
    Endpoint host_endpoint;
    std::vector<Endpoint> host_private_endpoints;
    std::vector<MemberEntry> members;  // every member other than the host and the joiner
    friend bool operator==(const JoinReply&, const JoinReply&) = default;
};

struct RoomList {
    std::string region;
    uint16_t total_rooms = 0;
    uint16_t start = 0;
    std::vector<RoomListEntry> rooms;
    friend bool operator==(const RoomList&, const RoomList&) = default;
};

std::vector<uint8_t> encode_status_request();
std::vector<uint8_t> encode_room_state(const RoomState& m);
std::vector<uint8_t> encode_join_reply(const JoinReply& m);
std::vector<uint8_t> encode_room_list(const RoomList& m);
std::vector<uint8_t> encode_relay_deliver(uint8_t from_slot, std::span<const uint8_t> payload);
// A text over 60000 bytes is cut after its last complete line within the cap.
std::vector<uint8_t> encode_status_reply(std::string_view text);
std::string decode_status_reply(std::span<const uint8_t> bytes);

}  // namespace quorvane
