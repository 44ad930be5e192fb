// Feeds sequences of datagrams from a few endpoints, with advancing times and
// occasional ticks, into one Server with small limits, and checks after every
// step that the rooms, the member index, the client table and the tallies
// agree with each other, and that the expiry schedule will look at every room
// no later than the tick at which the rule acts on it.
//
// Input: records of [control][time step][length][type] + body bytes.
//   control bits 0-2: source (0-3 the four endpoints, 4 port 0, 5 address 0,
//                     6 one of sixteen more: the type byte's high nibble picks
//                     A's address (more endpoints than its limits allow) or
//                     one of seven other /24s, 7 a multicast group); A and B
//                     share one address
//   control bit 3:    a tick after the datagram, whose housekeeping then runs
//                     in steps of 0 to 3 before each later datagram (0: the
//                     datagram meets rooms that still await their examination)
//   length:           0-249 bytes, 250-255 a long body of 256-1536 bytes
//   control bit 4:    raw: the body is the whole datagram, header included;
//                     from source 0-5 or 7 with bit 3 of the type byte set,
//                     the expiry limits change first (a reload): member
//                     timeout 1-8 s (type bits 4-7), host timeout 1, 4, 7 or
//                     10 s (bits 1-2), maximum age 1 or 2 h (bit 0)
//   control bit 5:    short session: the session is the first body byte
//   control bit 6:    JoinRoom aimed at an existing room (body[1] picks it),
//                     with its game version (another if body[2] & 2) and (if
//                     body[2] & 1) its password
//   control bit 7:    restart: the state is saved, loaded into a new Server
//                     (which goes on in its place) and checked; the same
//                     file cut short (at a length the time step picks) and
//                     with one byte changed must be refused
//   time step: 0-127 ms, 128-249 whole seconds, 250-255 ten-minute steps

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "core/server.hpp"
#include "core/state_capture.hpp"
#include "core/state_codec.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

using namespace quorvane;

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "core invariant broken: %s\n", what);
        std::abort();
    }
}

Settings small_settings() {
    Settings s;
    s.region = "EU";
    s.max_rooms = 3;
    s.max_room_size = 3;
    s.max_rooms_per_ip = 2;
    s.max_clients_per_ip = 3;
    s.room_idle_timeout = 5;
    s.member_timeout = 5;
    s.room_max_age_hours = 1;
    // The members' byte budgets above the server-wide one, so that long
    // payloads reach both that budget and the size limit.
    s.relay_kbps = 4;
    s.relay_burst_kb = 8;
    s.relay_packets_per_s = 3;
    s.relay_max_packet = 512;
    s.relay_total_kbps = 2;
    s.control_per_s = 5;
    s.control_burst = 20;
    s.join_attempts_per_min = 6;
    s.verbose = true;
    s.log_ips = true;
    // The per-/24 reply budget below the server-wide one, so that either can refuse.
    s.reply_total_kbps = 2;
    s.reply_prefix_kbps = 1;
    return s;
}

const Endpoint SOURCES[8] = {
    {0x0A000001, 1000}, {0x0A000001, 1001}, {0x0A000002, 2000}, {0x0A000003, 3000},
    {0x0A000004, 0},    {0, 4000},          {0x0A000001, 1000}, {0xE0000001, 1001},
};

// Source 6: the high nibble of the type byte; 0-3 are further ports of A's
// address, 4-15 two ports in each of six other /24s.
Endpoint more_source(uint8_t type_byte) {
    const uint32_t pick = type_byte >> 4;
    if (pick < 4) return {0x0A000001, static_cast<uint16_t>(1002 + pick)};
    return {0x0A000001 + (((pick - 4) / 2 + 1) << 8), static_cast<uint16_t>(5000 + pick % 2)};
}

size_t body_length(uint8_t v) { return v < 250 ? v : size_t(v - 249) * 256; }

uint64_t time_step(uint8_t v) {
    if (v < 128) return v;
    if (v < 250) return uint64_t(v - 127) * 1000;
    return uint64_t(v - 249) * 600000;
}

// The first ms at which the expiry rule would act on `room`, worked out here
// from the limits in force, apart from the room table's own computation.
uint64_t rule_due_ms(const ExpiryLimits& limits, const Room& room) {
    uint64_t due = room.created_ms + limits.max_age_ms + 1;
    if (!room.host_gone) due = std::min(due, room.members[0].last_seen_ms + limits.host_ms + 1);
    for (size_t i = 1; i < room.members.size(); ++i) {
        due = std::min(due, room.members[i].last_seen_ms + limits.member_ms + 1);
    }
    return due;
}

void check(const Server& s) {
    const Settings& cfg = s.settings();
    std::unordered_map<uint32_t, std::pair<int32_t, int32_t>> counts;  // memberships, hosted
    size_t attached = 0;
    for (const auto& [code, room] : s.rooms()) {
        require(room.room_code == code, "room code differs from its key");
        require(!room.members.empty() && room.members[0].slot == 0, "room without its host entry");
        require(room.members.size() <= size_t(cfg.max_room_size), "room over max_room_size");
        for (size_t i = 1; i < room.members.size(); ++i) {
            require(room.members[i].slot > room.members[i - 1].slot, "slots out of order or reused");
            require(room.members[i].slot < room.next_slot, "slot beyond next_slot");
        }
        require(!room.host_gone || room.members.size() >= 2, "hostless room without members");
        if (room.host_gone) {
            const std::optional<MemberRef> ref = s.rooms().member_ref(room.members[0].endpoint);
            require(!ref || ref->room_code != code || ref->slot != 0, "departed host still indexed");
        }
        for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
            const Member& m = room.members[i];
            const std::optional<MemberRef> ref = s.rooms().member_ref(m.endpoint);
            require(ref.has_value(), "attached member without index entry");
            require(ref->room_code == code && ref->slot == m.slot, "index entry names another place");
            const MemberLookup found = s.rooms().find_member(m.endpoint);
            require(found.room == &room && found.member == &m, "lookup finds another member");
            ++attached;
            ++counts[m.endpoint.address].first;
            if (i == 0) ++counts[m.endpoint.address].second;
        }
        // The next tick at or after the time the rule acts on this room must
        // look at it (once a change of limits has rescheduled every room).
        require(s.rooms().rescheduling() ||
                    s.rooms().examined_at(room, std::max(rule_due_ms(s.rooms().limits(), room), s.latest_ms())),
                "room scheduled later than the tick that must remove from it");
    }
    require(attached == s.rooms().players(), "index entries without a member");
    // Once an expiry's verdicts are in force, the rooms and memberships they
    // take away no longer count for the limits (they are gone to every answer).
    require(s.rooms().rooms_seen() <= size_t(cfg.max_rooms), "more rooms than max_rooms");

    size_t idle = 0;
    for (const auto& [address, client] : s.clients().records()) {
        const auto it = counts.find(address);
        const int32_t memberships = it == counts.end() ? 0 : it->second.first;
        const int32_t hosted = it == counts.end() ? 0 : it->second.second;
        require(client.memberships == memberships, "client memberships differ from the rooms");
        require(client.hosted_rooms == hosted, "client hosted_rooms differ from the rooms");
        require(s.rooms().memberships_seen(client) <= cfg.max_clients_per_ip &&
                    s.rooms().hosted_seen(client) <= cfg.max_rooms_per_ip,
                "address over its limits");
        require(s.rooms().verdicts_in_force() || (memberships <= cfg.max_clients_per_ip && hosted <= cfg.max_rooms_per_ip),
                "address over its limits before an expiry's verdicts take effect");
        const bool is_idle = memberships == 0 && hosted == 0;
        require(client.in_idle_order == is_idle, "idle flag wrong");
        if (is_idle) {
            ++idle;
            require(client.idle_key == client.last_seen_ms, "idle key is not last_seen_ms");
            require(s.clients().in_idle_order(address, client.idle_key), "idle client missing from the order");
        }
    }
    require(idle == s.clients().idle_count(), "idle order holds other clients");
    require(s.clients().idle_count() <= MAX_IDLE_CLIENTS, "idle records over the bound");
    for (const auto& [address, unused] : counts) {
        require(s.clients().contains(address), "address in rooms without a client record");
    }

    // The table's own recount: list index, tallies and the schedule's structure.
    require(s.rooms().fault().empty(), "room table differs from its recount");
    const CounterSnapshot snap = s.counters_snapshot(s.latest_ms());
    require(snap.lobbies_open + snap.games_running == s.rooms().rooms_seen(), "lobbies and games do not add up");
    require(snap.players == s.rooms().players_seen(), "players differ from the index");
    require(snap.rooms == s.rooms().rooms_seen() && snap.rooms <= s.rooms().size(), "rooms seen differ from the table");
    // What verdicts in force take away is taken from the rooms and members there are.
    const RoomTable::Departing& gone = s.rooms().departing();
    require(gone.rooms <= s.rooms().size() && gone.players <= s.rooms().players(), "more departing than there are");
    require(s.rooms().listed_seen() == snap.public_rooms, "the list does not count the public rooms");
}

std::vector<uint8_t> build(const Server& s, uint8_t control, uint8_t type_byte, std::span<const uint8_t> body) {
    if (control & 0x10) {
        return {body.begin(), body.end()};
    }
    const auto type = static_cast<MessageType>(type_byte % 12 + 1);
    MessageWriter w(type, 16 + body.size());
    size_t used = 0;
    if (control & 0x20) {
        w.write_u64(body.empty() ? 0 : body[0]);
        used = body.empty() ? 0 : 1;
    }
    if ((control & 0x40) && type == MessageType::JoinRoom && !s.rooms().empty() && body.size() >= 3) {
        auto room = s.rooms().begin();
        std::advance(room, body[1] % s.rooms().size());
        if (!(control & 0x20)) w.write_u64(body[0]);
        w.write_u32(room->second.game_version + ((body[2] & 2) ? 1 : 0));
        w.write_string(room->first);
        w.write_u64((body[2] & 1) ? room->second.password_hash : body[2]);
        used = 3;
    }
    w.write_bytes(body.subspan(used));
    return w.finish();
}

std::unique_ptr<Server> new_server(uint64_t seed, const uint64_t& now) {
    auto server = std::make_unique<Server>(small_settings(), seed);
    server->set_wall_clock([&now] { return int64_t(1767614400) + int64_t(now / 1000); });
    server->set_log_sink([](const std::string& line) { require(!line.empty(), "empty log line"); });
    return server;
}

// Saves the state, loads it into a new server and checks that nothing was
// lost on the way; damaged copies of the file must be refused.
std::unique_ptr<Server> restart(const Server& old, const uint64_t& now, uint8_t cut_pick) {
    StateImage image = capture_state(old);
    image.saved_core_ms = std::max(now, old.latest_ms());
    const std::vector<uint8_t> bytes = encode_state(image);
    StateImage loaded;
    std::string error;
    require(decode_state(bytes, loaded, error), "a saved state is refused");
    auto fresh = new_server(2, now);
    restore_state(*fresh, std::move(loaded), now);
    StateImage again = capture_state(*fresh);
    again.saved_core_ms = image.saved_core_ms;
    require(encode_state(again) == bytes, "the loaded state differs from the saved one");

    StateImage ignored;
    const size_t cut = bytes.size() * cut_pick / 256;
    require(!decode_state(std::span(bytes).first(cut), ignored, error), "a cut state file is taken");
    std::vector<uint8_t> changed = bytes;
    changed[cut] ^= static_cast<uint8_t>(cut_pick | 1);
    require(!decode_state(changed, ignored, error), "a changed state file is taken");
    return fresh;
}

uint64_t malformed_total(const Server& s) {
    uint64_t total = 0;
    for (uint64_t n : s.counters().malformed) total += n;
    return total;
}

// Whatever the server sends decodes with the decoder of its type.
bool decodes(std::span<const uint8_t> bytes) {
    switch (*peek_message_type(bytes)) {
        case MessageType::RoomState: return decode_room_state(bytes).ok();
        case MessageType::JoinReply: return decode_join_reply(bytes).ok();
        case MessageType::RoomList: return decode_room_list(bytes).ok();
        case MessageType::RelayDeliver: return decode_relay_deliver(bytes).ok();
        case MessageType::StatusReply: return decode_status_reply(bytes).ok();
        default: return false;  // the server sends no other type
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    uint64_t now = 1000;
    std::unique_ptr<Server> owner = new_server(1, now);

    std::vector<OutgoingDatagram> out;
    size_t pos = 0;
    while (pos + 4 <= size) {
        const uint8_t control = data[pos];
        const uint8_t step = data[pos + 1];
        const size_t length = body_length(data[pos + 2]);
        const uint8_t type = data[pos + 3];
        pos += 4;
        const size_t take = std::min(length, size - pos);
        const std::span<const uint8_t> body(data + pos, take);
        pos += take;

        now += time_step(step);
        Server& server = *owner;
        const std::vector<uint8_t> datagram = build(server, control, type, body);
        out.clear();
        if (server.housekeeping_pending() && (step & 3) != 0) {
            server.housekeeping(step & 3);
            check(server);
        }
        if ((control & 0x10) && (control & 7) != 6 && (type & 0x08)) {
            Settings changed = server.settings();
            changed.member_timeout = 1 + (type >> 4) % 8;
            changed.room_idle_timeout = 1 + ((type >> 1) & 3) * 3;
            changed.room_max_age_hours = 1 + (type & 1);
            server.set_settings(std::move(changed));
        }
        const Endpoint from = (control & 7) == 6 ? more_source(type) : SOURCES[control & 7];
        const uint64_t malformed_before = malformed_total(server);
        server.handle_datagram(from, datagram, now, out);
        for (const OutgoingDatagram& d : out) {
            require(is_answerable(d.to), "datagram to an endpoint that names no single peer");
            require(peek_message_type(d.bytes).has_value() && decodes(d.bytes), "malformed outgoing datagram");
        }
        const uint64_t malformed_now = malformed_total(server);
        require(malformed_now - malformed_before <= 1, "one datagram counted twice as malformed");
        require(malformed_now == malformed_before || out.empty(), "a malformed datagram was answered");
        check(server);
        if (control & 0x08) {
            // A tick while the last one's housekeeping runs waits for it, as in the main loop.
            if (!server.housekeeping_pending()) server.begin_tick(now);
            check(server);
        }
        if (control & 0x80) {
            owner = restart(server, now, step);
            check(*owner);
        }
    }
    return 0;
}
