#pragma once
// Every message of the server protocol, in both directions: its record, its
// encoder and its decoder, written in wire order beside one another
// (requests.cpp: what clients send; replies.cpp: what the server answers;
// relay_messages.cpp: the relayed game traffic). Decoders return the record
// or the reason the datagram is malformed; encoders cut oversized texts and
// lists as the wire allows and never fail.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "net/endpoint.hpp"
#include "protocol/decoded.hpp"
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
inline constexpr size_t HOUSES_CAP = 8;  // houses a HostRoom carries at most (one per player)
inline constexpr size_t STATUS_TEXT_CAP = 60000;
inline constexpr size_t RELAY_SEND_HEADER_SIZE = HEADER_SIZE + 8 + 1;   // session, to_slot
inline constexpr size_t RELAY_DELIVER_HEADER_SIZE = HEADER_SIZE + 1;    // from_slot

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

// ---- client to server (requests.cpp) ----

struct HostRoom {
    uint64_t session = 0;
    uint32_t game_version = 0;
    uint8_t flags = 0;
    uint64_t password_hash = 0;
    uint8_t mode = 0;
    uint8_t player_count = 0;
    uint8_t max_players = 0;
    std::string title;    // cap 40 when read
    std::string map;      // cap 40 when read
    std::string details;  // cap 40 when read
    std::vector<Endpoint> private_endpoints;
    std::vector<uint8_t> player_houses;  // at most 8; left off the wire when empty
    friend bool operator==(const HostRoom&, const HostRoom&) = default;
};

struct JoinRoom {
    uint64_t session = 0;
    uint32_t game_version = 0;
    std::string join_code;  // cap 16 when read
    uint64_t password_hash = 0;
    std::vector<Endpoint> private_endpoints;
    friend bool operator==(const JoinRoom&, const JoinRoom&) = default;
};

struct LeaveRoom {
    uint64_t session = 0;
    friend bool operator==(const LeaveRoom&, const LeaveRoom&) = default;
};

struct ListRooms {
    uint32_t reserved = 0;  // read and not used
    uint16_t start = 0;
    friend bool operator==(const ListRooms&, const ListRooms&) = default;
};

struct StatusRequest {
    friend bool operator==(const StatusRequest&, const StatusRequest&) = default;
};

std::vector<uint8_t> encode_host_room(const HostRoom& m);
Decoded<HostRoom> decode_host_room(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_join_room(const JoinRoom& m);
Decoded<JoinRoom> decode_join_room(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_leave_room(const LeaveRoom& m);
std::vector<uint8_t> encode_leave_room(uint64_t session);
Decoded<LeaveRoom> decode_leave_room(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_list_rooms(const ListRooms& m);
std::vector<uint8_t> encode_list_rooms(uint16_t start, uint32_t reserved = 0);
Decoded<ListRooms> decode_list_rooms(std::span<const uint8_t> bytes);
// The header alone; the server knows it by the header test.
std::vector<uint8_t> encode_status_request();
Decoded<StatusRequest> decode_status_request(std::span<const uint8_t> bytes);

// ---- server to client (replies.cpp) ----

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
    std::vector<RoomListEntry> rooms;  // room texts cut to 40 bytes when written
    friend bool operator==(const RoomList&, const RoomList&) = default;
};

struct StatusReply {
    std::string text;  // exactly as sent: no cleaning of control bytes
    friend bool operator==(const StatusReply&, const StatusReply&) = default;
};

// The strings the server writes are read whole (up to 255 bytes), cleaned of
// control bytes like every string.
std::vector<uint8_t> encode_room_state(const RoomState& m);
Decoded<RoomState> decode_room_state(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_join_reply(const JoinReply& m);
Decoded<JoinReply> decode_join_reply(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_room_list(const RoomList& m);
Decoded<RoomList> decode_room_list(std::span<const uint8_t> bytes);
// A text over 60000 bytes is cut after its last complete line within the cap.
std::vector<uint8_t> encode_status_reply(std::string_view text);
Decoded<StatusReply> decode_status_reply(std::span<const uint8_t> bytes);

// ---- relayed game traffic (relay_messages.cpp) ----

struct RelaySend {
    uint64_t session = 0;
    uint8_t to_slot = 0;
    std::span<const uint8_t> payload;  // a view of the datagram it was read from
};

struct RelayDeliver {
    uint8_t from_slot = 0;
    std::span<const uint8_t> payload;  // a view of the datagram it was read from
};

std::vector<uint8_t> encode_relay_send(uint64_t session, uint8_t to_slot, std::span<const uint8_t> payload);
// Appends the 15 bytes before the payload to `out`, for a sender that writes
// the payload after them itself.
void write_relay_send_header(std::vector<uint8_t>& out, uint64_t session, uint8_t to_slot);
Decoded<RelaySend> decode_relay_send(std::span<const uint8_t> bytes);
std::vector<uint8_t> encode_relay_deliver(uint8_t from_slot, std::span<const uint8_t> payload);
// Writes the 7 bytes before the payload into `out`, for a relay that turns a
// received RelaySend into a RelayDeliver in place.
void write_relay_deliver_header(std::span<uint8_t, RELAY_DELIVER_HEADER_SIZE> out, uint8_t from_slot);
Decoded<RelayDeliver> decode_relay_deliver(std::span<const uint8_t> bytes);

}  // namespace quorvane
