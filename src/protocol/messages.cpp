/*
 * Converts server datagrams to message records and back, field by field in wire order. Each
 * decoder names the message type it expects in the header before it reads fields through a
 * MessageReader; encoders fill a MessageWriter and return its bytes. The order of the calls is the
 * wire format, so moving, adding or dropping one has to be matched by whoever handles the other
 * end.
 */
#include "protocol/messages.hpp"

#include <algorithm>

namespace quorvane {

namespace {

constexpr size_t HOUSES_CAP = 8;

// Wire entry counts are one byte; longer lists send only their first 255 entries.
uint8_t entry_count(size_t size) { return static_cast<uint8_t>(std::min<size_t>(size, 255)); }

// The loop runs to the clamped count, not to members.size(), so the count byte and the entries
// after it agree: 300 members go out as 255 with 255 entries.
void write_members(MessageWriter& w, const std::vector<MemberEntry>& members) {
    const uint8_t count = entry_count(members.size());
    w.write_u8(count);
    for (size_t i = 0; i < count; ++i) {
        w.write_u8(members[i].slot);
        w.write_endpoint(members[i].endpoint);
        w.write_endpoint_list(members[i].private_endpoints);
    }
}

// Cuts by bytes, not characters. The result is a view into text, so the string has to outlive its
// use.
std::string_view room_text(const std::string& text) {
    return std::string_view(text).substr(0, ROOM_TEXT_CAP);
}

}  // namespace

HostRoom decode_host_room(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::HostRoom);
    HostRoom m;
    m.session = r.read_u64();
    m.game_version = r.read_u32();
    m.flags = r.read_u8();
    m.password_hash = r.read_u64();
    m.mode = r.read_u8();
    m.player_count = r.read_u8();
    m.max_players = r.read_u8();
    m.title = r.read_string(ROOM_TEXT_CAP);
    m.map = r.read_string(ROOM_TEXT_CAP);
    m.details = r.read_string(ROOM_TEXT_CAP);
    m.private_endpoints = r.read_endpoint_list();
    // Older clients send no houses; a count larger than the bytes present just
    // ends the list at the end of the datagram.
    if (r.remaining() > 0) {
        const size_t wanted = std::min<size_t>(r.read_u8(), HOUSES_CAP);
        // A count of 200 with 5 bytes left is first capped to 8, then to 5. A count of 12 with 12
        // bytes left takes 8 and leaves the other 4 unread.
        const size_t taken = std::min(wanted, r.remaining());
        const auto houses = r.read_view(taken);
        // Copied, so the record does not depend on the datagram for its houses.
        m.player_houses.assign(houses.begin(), houses.end());
    }
    return m;
}

JoinRoom decode_join_room(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::JoinRoom);
    JoinRoom m;
    m.session = r.read_u64();
    m.game_version = r.read_u32();
    m.join_code = r.read_string(JOIN_CODE_CAP);
    m.password_hash = r.read_u64();
    m.private_endpoints = r.read_endpoint_list();
    return m;
}

LeaveRoom decode_leave_room(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::LeaveRoom);
    LeaveRoom m;
    m.session = r.read_u64();
    return m;
}

ListRooms decode_list_rooms(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::ListRooms);
    ListRooms m;
    // Has to be read even though nothing uses it, because start lies behind it.
    m.reserved = r.read_u32();
    m.start = r.read_u16();
    return m;
}

RelaySend decode_relay_send(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::RelaySend);
    RelaySend m;
    m.session = r.read_u64();
    m.to_slot = r.read_u8();
    // No length field goes with the payload: it is whatever follows to_slot, possibly nothing. It
    // is a span into the datagram, so those bytes must outlive the message.
    m.payload = r.read_view(r.remaining());
    return m;
}

std::vector<uint8_t> encode_status_request() { return MessageWriter(MessageType::StatusRequest, HEADER_SIZE).finish(); }

std::vector<uint8_t> encode_room_state(const RoomState& m) {
    MessageWriter w(MessageType::RoomState, 128);
    w.write_u8(static_cast<uint8_t>(m.status));
    w.write_string(m.region);
    w.write_string(m.room_code);
    w.write_u64(m.room_id);
    w.write_endpoint(m.host_endpoint);
    // The host is not among the members; its endpoint went out just above.
    write_members(w, m.members);
    return w.finish();
}

std::vector<uint8_t> encode_join_reply(const JoinReply& m) {
    MessageWriter w(MessageType::JoinReply, 128);
    w.write_u8(static_cast<uint8_t>(m.result));
    w.write_string(m.region);
    w.write_string(m.room_code);
    w.write_u8(m.slot);
    w.write_u64(m.room_id);
    w.write_endpoint(m.your_endpoint);
    // The host's slot and endpoints are written on their own because members leaves out both the
    // host and the joiner.
    w.write_u8(m.host_slot);
    w.write_endpoint(m.host_endpoint);
    w.write_endpoint_list(m.host_private_endpoints);
    write_members(w, m.members);
    return w.finish();
}

std::vector<uint8_t> encode_room_list(const RoomList& m) {
    MessageWriter w(MessageType::RoomList, 1024);
    w.write_string(m.region);
    // total_rooms and start go out as the caller set them; only the entry count below is derived
    // from rooms, so a reply can carry fewer entries than the total.
    w.write_u16(m.total_rooms);
    w.write_u16(m.start);
    const uint8_t count = entry_count(m.rooms.size());
    w.write_u8(count);
    for (size_t i = 0; i < count; ++i) {
        const RoomListEntry& e = m.rooms[i];
        w.write_string(e.room_code);
        // The three texts are cut to the same 40 bytes that decode_host_room() passes as its cap;
        // the room code is handed over uncut.
        w.write_string(room_text(e.title));
        w.write_string(room_text(e.map));
        w.write_string(room_text(e.details));
        w.write_u8(e.mode);
        w.write_u8(e.player_count);
        w.write_u8(e.max_players);
        w.write_u8(e.flags);
        w.write_u32(e.game_version);
    }
    return w.finish();
}

std::vector<uint8_t> encode_relay_deliver(uint8_t from_slot, std::span<const uint8_t> payload) {
    // The hot path of the relay: one allocation, one copy of the payload.
    MessageWriter w(MessageType::RelayDeliver, HEADER_SIZE + 1 + payload.size());
    w.write_u8(from_slot);
    // Has to stay the last write: with no length on the wire, anything after it would read as
    // payload.
    w.write_bytes(payload);
    return w.finish();
}

std::vector<uint8_t> encode_status_reply(std::string_view text) {
    // Cutting at the cap alone could end the report in the middle of a
    // key=value line, which a reader would take as a wrong value; cut after
    // the last whole line instead, or at the cap when no line ends within it.
    if (text.size() > STATUS_TEXT_CAP) {
        const size_t last_newline = text.substr(0, STATUS_TEXT_CAP).rfind('\n');
        // The newline itself is kept: if the last one within the cap is at index 59990, 59991
        // bytes remain. A text without one there is cut to 60000.
        text = text.substr(0, last_newline == std::string_view::npos ? STATUS_TEXT_CAP : last_newline + 1);
    }
    MessageWriter w(MessageType::StatusReply, HEADER_SIZE + 2 + text.size());
    // The cast loses nothing, because the cut above holds the size to 60000, below the 65535 a u16
    // can carry.
    w.write_u16(static_cast<uint16_t>(text.size()));
    w.write_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return w.finish();
}

std::string decode_status_reply(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::StatusReply);
    const size_t length = r.read_u16();
    // A stated length of 10 with 4 bytes left throws here, before the view is taken. Bytes beyond
    // the stated length are ignored.
    if (r.remaining() < length) throw DecodeError("rv: truncated status");
    const auto text = r.read_view(length);
    return std::string(reinterpret_cast<const char*>(text.data()), text.size());
}

}  // namespace quorvane
