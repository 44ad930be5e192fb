// The messages the server sends to clients.

#include <algorithm>

#include "protocol/messages.hpp"

namespace quorvane {

namespace {

// The server writes strings of up to 255 bytes; a client keeps them whole.
constexpr size_t REPLY_STRING_CAP = MAX_STRING;
// Smallest wire size of one entry: slot, endpoint and an empty list; and a
// room list entry of four empty strings and eight bytes of numbers.
constexpr size_t MIN_MEMBER_ENTRY = 1 + ENDPOINT_SIZE + 1;
constexpr size_t MIN_ROOM_ENTRY = 4 + 4 + 4;

// Wire entry counts are one byte; longer lists send only their first 255 entries.
uint8_t entry_count(size_t size) { return static_cast<uint8_t>(std::min<size_t>(size, 255)); }

std::string_view room_text(const std::string& text) { return std::string_view(text).substr(0, ROOM_TEXT_CAP); }

void write_members(MessageWriter& w, const std::vector<MemberEntry>& members) {
    const uint8_t count = entry_count(members.size());
    w.write_u8(count);
    for (size_t i = 0; i < count; ++i) {
        w.write_u8(members[i].slot);
        w.write_endpoint(members[i].endpoint);
        w.write_endpoint_list(members[i].private_endpoints);
    }
}

// A count byte never reserves more entries than the rest of the datagram can hold.
size_t entries_that_fit(const MessageReader& r, size_t count, size_t min_entry) {
    return std::min(count, r.remaining() / min_entry);
}

std::vector<MemberEntry> read_members(MessageReader& r) {
    const size_t count = r.read_u8();
    std::vector<MemberEntry> members;
    members.reserve(entries_that_fit(r, count, MIN_MEMBER_ENTRY));
    for (size_t i = 0; i < count && r.ok(); ++i) {
        MemberEntry m;
        m.slot = r.read_u8();
        m.endpoint = r.read_endpoint();
        m.private_endpoints = r.read_endpoint_list();
        members.push_back(std::move(m));
    }
    return members;
}

}  // namespace

std::vector<uint8_t> encode_room_state(const RoomState& m) {
    MessageWriter w(MessageType::RoomState, 128);
    w.write_u8(static_cast<uint8_t>(m.status));
    w.write_string(m.region);
    w.write_string(m.room_code);
    w.write_u64(m.room_id);
    w.write_endpoint(m.host_endpoint);
    write_members(w, m.members);
    return w.finish();
}

Decoded<RoomState> decode_room_state(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    RoomState m;
    r.expect_header(MessageType::RoomState);
    m.status = static_cast<ReplyCode>(r.read_u8());
    m.region = r.read_string(REPLY_STRING_CAP);
    m.room_code = r.read_string(REPLY_STRING_CAP);
    m.room_id = r.read_u64();
    m.host_endpoint = r.read_endpoint();
    m.members = read_members(r);
    return r.result(std::move(m));
}

std::vector<uint8_t> encode_join_reply(const JoinReply& m) {
    MessageWriter w(MessageType::JoinReply, 128);
    w.write_u8(static_cast<uint8_t>(m.result));
    w.write_string(m.region);
    w.write_string(m.room_code);
    w.write_u8(m.slot);
    w.write_u64(m.room_id);
    w.write_endpoint(m.your_endpoint);
    w.write_u8(m.host_slot);
    w.write_endpoint(m.host_endpoint);
    w.write_endpoint_list(m.host_private_endpoints);
    write_members(w, m.members);
    return w.finish();
}

Decoded<JoinReply> decode_join_reply(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    JoinReply m;
    r.expect_header(MessageType::JoinReply);
    m.result = static_cast<ReplyCode>(r.read_u8());
    m.region = r.read_string(REPLY_STRING_CAP);
    m.room_code = r.read_string(REPLY_STRING_CAP);
    m.slot = r.read_u8();
    m.room_id = r.read_u64();
    m.your_endpoint = r.read_endpoint();
    m.host_slot = r.read_u8();
    m.host_endpoint = r.read_endpoint();
    m.host_private_endpoints = r.read_endpoint_list();
    m.members = read_members(r);
    return r.result(std::move(m));
}

std::vector<uint8_t> encode_room_list(const RoomList& m) {
    MessageWriter w(MessageType::RoomList, 1024);
    w.write_string(m.region);
    w.write_u16(m.total_rooms);
    w.write_u16(m.start);
    const uint8_t count = entry_count(m.rooms.size());
    w.write_u8(count);
    for (size_t i = 0; i < count; ++i) {
        const RoomListEntry& e = m.rooms[i];
        w.write_string(e.room_code);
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

Decoded<RoomList> decode_room_list(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    RoomList m;
    r.expect_header(MessageType::RoomList);
    m.region = r.read_string(REPLY_STRING_CAP);
    m.total_rooms = r.read_u16();
    m.start = r.read_u16();
    const size_t count = r.read_u8();
    m.rooms.reserve(entries_that_fit(r, count, MIN_ROOM_ENTRY));
    for (size_t i = 0; i < count && r.ok(); ++i) {
        RoomListEntry e;
        e.room_code = r.read_string(REPLY_STRING_CAP);
        e.title = r.read_string(REPLY_STRING_CAP);
        e.map = r.read_string(REPLY_STRING_CAP);
        e.details = r.read_string(REPLY_STRING_CAP);
        e.mode = r.read_u8();
        e.player_count = r.read_u8();
        e.max_players = r.read_u8();
        e.flags = r.read_u8();
        e.game_version = r.read_u32();
        m.rooms.push_back(std::move(e));
    }
    return r.result(std::move(m));
}

std::vector<uint8_t> encode_status_reply(std::string_view text) {
    // Cutting at the cap alone could end the report in the middle of a
    // key=value line, which a reader would take as a wrong value; cut after
    // the last whole line instead, or at the cap when no line ends within it.
    if (text.size() > STATUS_TEXT_CAP) {
        const size_t last_newline = text.substr(0, STATUS_TEXT_CAP).rfind('\n');
        text = text.substr(0, last_newline == std::string_view::npos ? STATUS_TEXT_CAP : last_newline + 1);
    }
    MessageWriter w(MessageType::StatusReply, HEADER_SIZE + 2 + text.size());
    w.write_u16(static_cast<uint16_t>(text.size()));
    w.write_bytes(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
    return w.finish();
}

Decoded<StatusReply> decode_status_reply(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    r.expect_header(MessageType::StatusReply);
    const size_t length = r.read_u16();
    if (r.ok() && r.remaining() < length) r.fail(DecodeFailure::truncated_status);
    const auto text = r.read_view(length);
    return r.result(StatusReply{std::string(reinterpret_cast<const char*>(text.data()), text.size())});
}

}  // namespace quorvane
