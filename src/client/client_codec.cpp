/*
 * Turns client requests into datagrams and server replies into structs. An encoder starts a writer
 * with its message type, appends the fields one by one and returns the finished bytes; a decoder
 * first checks for its own message type, then reads the fields in sequence. The fields carry no
 * tags, so the order of the write and read calls is the wire format and must match the server's.
 * Nothing is kept between calls.
 */
#include "client/client_codec.hpp"

#include <algorithm>

namespace quorvane::client {

namespace {

// The server writes strings of up to 255 bytes; the client keeps them whole.
constexpr size_t CLIENT_STRING_CAP = 255;
// Smallest wire size of one entry, so a count byte never reserves more than
// the datagram can hold.
constexpr size_t MIN_MEMBER_ENTRY = 1 + 6 + 1;
// Four empty strings at one length byte each, four single-byte fields and the 4-byte game version:
// 12 bytes.
constexpr size_t MIN_ROOM_ENTRY = 4 + 4 + 4;
constexpr size_t HOUSES_CAP = 8;

Endpoint read_endpoint(MessageReader& r) {
    Endpoint e;
    e.address = r.read_u32();
    e.port = r.read_u16();
    return e;
}

std::vector<MemberEntry> read_members(MessageReader& r) {
    const size_t count = r.read_u8();
    std::vector<MemberEntry> members;
    // Bounds the reservation, not the loop. With a count of 255 and 80 bytes left, 80 / 8 = 10
    // entries are reserved; private endpoints make entries longer, so this can reserve too much
    // but not too little.
    members.reserve(std::min(count, r.remaining() / MIN_MEMBER_ENTRY));
    for (size_t i = 0; i < count; ++i) {
        MemberEntry m;
        m.slot = r.read_u8();
        m.endpoint = read_endpoint(r);
        m.private_endpoints = r.read_endpoint_list();
        members.push_back(std::move(m));
    }
    return members;
}

}  // namespace

std::vector<uint8_t> encode_host_room(const HostRoom& m) {
    MessageWriter w(MessageType::HostRoom, 128);
    w.write_u64(m.session);
    w.write_u32(m.game_version);
    w.write_u8(m.flags);
    w.write_u64(m.password_hash);
    w.write_u8(m.mode);
    w.write_u8(m.player_count);
    w.write_u8(m.max_players);
    w.write_string(m.title);
    w.write_string(m.map);
    w.write_string(m.details);
    w.write_endpoint_list(m.private_endpoints);
    // The houses are optional on the wire; an empty list is simply left out.
    if (!m.player_houses.empty()) {
        // Houses past the eighth are dropped silently. The count is taken after the cut so that it
        // matches the bytes behind it: ten houses go out as the count 8 and the first eight.
        const size_t count = std::min(m.player_houses.size(), HOUSES_CAP);
        w.write_u8(static_cast<uint8_t>(count));
        w.write_bytes(std::span<const uint8_t>(m.player_houses.data(), count));
    }
    return w.finish();
}

std::vector<uint8_t> encode_join_room(const JoinRoom& m) {
    MessageWriter w(MessageType::JoinRoom);
    w.write_u64(m.session);
    w.write_u32(m.game_version);
    w.write_string(m.join_code);
    // The hash follows the join code here, while HostRoom has it ahead of its strings.
    w.write_u64(m.password_hash);
    w.write_endpoint_list(m.private_endpoints);
    return w.finish();
}

std::vector<uint8_t> encode_leave_room(uint64_t session) {
    MessageWriter w(MessageType::LeaveRoom, 14);
    w.write_u64(session);
    return w.finish();
}

std::vector<uint8_t> encode_list_rooms(uint16_t start, uint32_t reserved) {
    MessageWriter w(MessageType::ListRooms, 12);
    // The wire order is the reverse of the parameters: reserved first, then start.
    w.write_u32(reserved);
    w.write_u16(start);
    return w.finish();
}

std::vector<uint8_t> encode_relay_send(uint64_t session, uint8_t to_slot, std::span<const uint8_t> payload) {
    MessageWriter w(MessageType::RelaySend, 15 + payload.size());
    w.write_u64(session);
    w.write_u8(to_slot);
    // No length is written for the payload: it is whatever follows the slot, so no field can come
    // after it.
    w.write_bytes(payload);
    return w.finish();
}

RoomState decode_room_state(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::RoomState);
    RoomState m;
    // The fields below are read whatever this code says, so a refusal must carry the full layout
    // too.
    m.status = static_cast<ReplyCode>(r.read_u8());
    m.region = r.read_string(CLIENT_STRING_CAP);
    m.room_code = r.read_string(CLIENT_STRING_CAP);
    m.room_id = r.read_u64();
    m.host_endpoint = read_endpoint(r);
    m.members = read_members(r);
    return m;
}

JoinReply decode_join_reply(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::JoinReply);
    JoinReply m;
    m.result = static_cast<ReplyCode>(r.read_u8());
    m.region = r.read_string(CLIENT_STRING_CAP);
    m.room_code = r.read_string(CLIENT_STRING_CAP);
    m.slot = r.read_u8();
    m.room_id = r.read_u64();
    m.your_endpoint = read_endpoint(r);
    m.host_slot = r.read_u8();
    m.host_endpoint = read_endpoint(r);
    m.host_private_endpoints = r.read_endpoint_list();
    m.members = read_members(r);
    return m;
}

RoomList decode_room_list(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::RoomList);
    RoomList m;
    m.region = r.read_string(CLIENT_STRING_CAP);
    m.total_rooms = r.read_u16();
    m.start = r.read_u16();
    const size_t count = r.read_u8();
    m.rooms.reserve(std::min(count, r.remaining() / MIN_ROOM_ENTRY));
    for (size_t i = 0; i < count; ++i) {
        RoomListEntry e;
        e.room_code = r.read_string(CLIENT_STRING_CAP);
        e.title = r.read_string(CLIENT_STRING_CAP);
        e.map = r.read_string(CLIENT_STRING_CAP);
        e.details = r.read_string(CLIENT_STRING_CAP);
        e.mode = r.read_u8();
        e.player_count = r.read_u8();
        e.max_players = r.read_u8();
        e.flags = r.read_u8();
        e.game_version = r.read_u32();
        m.rooms.push_back(std::move(e));
    }
    return m;
}

RelayDeliver decode_relay_deliver(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::RelayDeliver);
    RelayDeliver m;
    m.from_slot = r.read_u8();
    const auto payload = r.read_view(r.remaining());
    // Copied out of the view, so the payload outlives the received buffer. A datagram that ends
    // after the slot gives an empty payload.
    m.payload.assign(payload.begin(), payload.end());
    return m;
}

}  // namespace quorvane::client
