// The messages clients send to the server.

#include <algorithm>

#include "protocol/messages.hpp"

namespace quorvane {

// The fields go out in a fixed order with no names, so decode_host_room must read them in the same
// order and widths; change both together.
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
        // The same capped count sets both the count byte and the length of the span, so the byte
        // never announces more houses than follow it. Houses past HOUSES_CAP are dropped from the
        // end of the list.
        const size_t count = std::min(m.player_houses.size(), HOUSES_CAP);
        w.write_u8(static_cast<uint8_t>(count));
        w.write_bytes(std::span<const uint8_t>(m.player_houses.data(), count));
    }
    return w.finish();
}

// The reads run on without a check after each one; the reader carries the failure state, and
// result() turns it into the outcome at the end.
Decoded<HostRoom> decode_host_room(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    HostRoom m;
    r.expect_header(MessageType::HostRoom);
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
    // ends the list at the end of the datagram, and bytes after the eighth
    // house are ignored.
    if (r.ok() && r.remaining() > 0) {
        // The count byte must be consumed before remaining() is asked below, so that only house
        // bytes are measured. A count of 5 with three bytes left gives min(5, 3) = 3 houses.
        const size_t wanted = std::min<size_t>(r.read_u8(), HOUSES_CAP);
        const auto houses = r.read_view(std::min(wanted, r.remaining()));
        m.player_houses.assign(houses.begin(), houses.end());
    }
    return r.result(std::move(m));
}

std::vector<uint8_t> encode_join_room(const JoinRoom& m) {
    MessageWriter w(MessageType::JoinRoom);
    w.write_u64(m.session);
    w.write_u32(m.game_version);
    w.write_string(m.join_code);
    w.write_u64(m.password_hash);
    w.write_endpoint_list(m.private_endpoints);
    return w.finish();
}

Decoded<JoinRoom> decode_join_room(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    JoinRoom m;
    r.expect_header(MessageType::JoinRoom);
    m.session = r.read_u64();
    m.game_version = r.read_u32();
    // The join code has its own cap, JOIN_CODE_CAP, apart from the ROOM_TEXT_CAP used for the
    // texts of a hosted room.
    m.join_code = r.read_string(JOIN_CODE_CAP);
    m.password_hash = r.read_u64();
    m.private_endpoints = r.read_endpoint_list();
    return r.result(std::move(m));
}

std::vector<uint8_t> encode_leave_room(const LeaveRoom& m) {
    // The size is the header plus the eight bytes of the session; a new field must raise it too.
    MessageWriter w(MessageType::LeaveRoom, HEADER_SIZE + 8);
    w.write_u64(m.session);
    return w.finish();
}

// Goes through the struct overload, so the wire layout is written in one place only.
std::vector<uint8_t> encode_leave_room(uint64_t session) { return encode_leave_room(LeaveRoom{session}); }

Decoded<LeaveRoom> decode_leave_room(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    LeaveRoom m;
    r.expect_header(MessageType::LeaveRoom);
    m.session = r.read_u64();
    return r.result(std::move(m));
}

std::vector<uint8_t> encode_list_rooms(const ListRooms& m) {
    // Six bytes follow the header: four for `reserved` and two for `start`.
    MessageWriter w(MessageType::ListRooms, HEADER_SIZE + 6);
    w.write_u32(m.reserved);
    w.write_u16(m.start);
    return w.finish();
}

std::vector<uint8_t> encode_list_rooms(uint16_t start, uint32_t reserved) {
    // The braces take `reserved` first, as on the wire, which is the reverse of this function's
    // parameters.
    return encode_list_rooms(ListRooms{reserved, start});
}

Decoded<ListRooms> decode_list_rooms(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    ListRooms m;
    r.expect_header(MessageType::ListRooms);
    m.reserved = r.read_u32();
    m.start = r.read_u16();
    return r.result(std::move(m));
}

std::vector<uint8_t> encode_status_request() { return MessageWriter(MessageType::StatusRequest, HEADER_SIZE).finish(); }

Decoded<StatusRequest> decode_status_request(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::StatusRequest);
    // The request has no fields, so the header check alone decides the result, and bytes after the
    // header are not looked at here.
    return r.result(StatusRequest{});
}

}  // namespace quorvane
