// The consistency checks of a decoded state: everything the running core
// keeps true of its rooms, member index and client table. A state that
// fails one is refused whole.

#include <algorithm>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "core/parallel.hpp"
#include "core/radix_sort.hpp"
#include "core/state_codec.hpp"
#include "net/endpoint.hpp"
#include "protocol/codes.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

namespace {

constexpr size_t MAX_HOUSES = 8;  // what HostRoom carries at most
// Rooms per piece of the checks of a large state.
constexpr size_t CHECK_PIECE_ROOMS = 32768;

// A room code of six bytes as one number, so that the member index is
// compared with the rooms without a visit to each room; another length
// gives a number no code of six bytes gives.
uint64_t packed_code(const std::string& code) {
    if (code.size() != ROOM_CODE_LENGTH) return ~uint64_t{0};
    uint64_t packed = 0;
    for (const char c : code) packed = packed << 8 | static_cast<uint8_t>(c);
    return packed;
}

// An attached member's place, as the member index must name it.
struct Place {
    uint64_t key;
    uint64_t code;  // packed_code of its room's code
    uint8_t slot;
};

bool is_room_code(const std::string& code) {
    return code.size() == ROOM_CODE_LENGTH &&
           std::all_of(code.begin(), code.end(), [](char c) { return ROOM_CODE_ALPHABET.find(c) != std::string_view::npos; });
}

bool fail(std::string& error, const std::string& why) {
    error = why;
    return false;
}

bool check_room(const Room& room, uint64_t saved_ms, std::string& error) {
    const std::string where = "room " + room.room_code + ": ";
    // A stamp after the save would never expire, or expire at once.
    if (room.created_ms > saved_ms || (room.game_started && room.game_started_ms > saved_ms)) {
        return fail(error, where + "a time after the save");
    }
    if (room.members.empty() || room.members[0].slot != 0) return fail(error, where + "no host entry");
    if (room.next_slot < 1) return fail(error, where + "next slot 0");
    for (size_t i = 1; i < room.members.size(); ++i) {
        if (room.members[i].slot <= room.members[i - 1].slot || room.members[i].slot >= room.next_slot) {
            return fail(error, where + "slots out of order");
        }
    }
    if (room.host_gone && room.members.size() < 2) return fail(error, where + "no host and no members");
    if (room.max_players < 2) return fail(error, where + "capacity below 2");
    if (room.title.size() > ROOM_TEXT_CAP || room.map.size() > ROOM_TEXT_CAP || room.details.size() > ROOM_TEXT_CAP) {
        return fail(error, where + "text longer than 40 bytes");
    }
    if (room.player_houses.size() > MAX_HOUSES) return fail(error, where + "more than 8 houses");
    for (const Member& m : room.members) {
        if (m.session == 0) return fail(error, where + "member without session");
        if (m.endpoint.address == 0 || m.endpoint.port == 0) return fail(error, where + "member without endpoint");
        if (m.private_endpoints.size() > MAX_ENDPOINTS) return fail(error, where + "more than 4 private endpoints");
        if (m.last_seen_ms > saved_ms || m.relay_bytes_bucket.last_ms > saved_ms ||
            m.relay_packets_bucket.last_ms > saved_ms) {
            return fail(error, where + "a member seen after the save");
        }
    }
    return true;
}

// What is wrong with one member index entry on its own; empty when it names
// an attached member under its own endpoint.
std::string entry_fault(const StateImage& s, uint64_t key, const MemberRef& ref) {
    const auto room = std::lower_bound(s.rooms.begin(), s.rooms.end(), ref.room_code,
                                       [](const Room& r, const std::string& code) { return r.room_code < code; });
    if (room == s.rooms.end() || room->room_code != ref.room_code) return "the member index names a missing room";
    const uint8_t slot = ref.slot;
    const auto member =
        std::find_if(room->members.begin(), room->members.end(), [slot](const Member& m) { return m.slot == slot; });
    if (member == room->members.end()) return "the member index names a missing slot of room " + room->room_code;
    if (slot == 0 && room->host_gone) return "the member index names the departed host of room " + room->room_code;
    if (endpoint_key(member->endpoint) != key) return "the member index and room " + room->room_code + " disagree on an endpoint";
    return {};
}

// Why the member index differs from the attached members: the first entry
// that is wrong on its own, else entries twice, out of order or missing.
std::string index_fault(const StateImage& s) {
    for (const auto& [key, ref] : s.member_index) {
        std::string fault = entry_fault(s, key, ref);
        if (!fault.empty()) return fault;
    }
    return "the member index names a member twice, out of order, or not at all";
}

}  // namespace

bool check_state(const StateImage& s, std::string& error) {
    if (s.saved_core_ms > STATE_MAX_CLOCK_MS || s.saved_monotonic_ms > STATE_MAX_CLOCK_MS) {
        return fail(error, "a save clock beyond what a running server reaches");
    }
    if (s.saved_wall_ms < 0 || s.saved_wall_ms > STATE_MAX_WALL_MS) return fail(error, "a save date out of range");
    if (s.has_first_seen && s.first_seen_ms > s.latest_ms) return fail(error, "uptime origin after the latest time");
    if (s.latest_ms > s.saved_core_ms) return fail(error, "saved before its latest time");
    if (s.relay_total_bucket.last_ms > s.saved_core_ms || s.reply_bucket.last_ms > s.saved_core_ms) {
        return fail(error, "a server-wide bucket refilled after the save");
    }

    // Rooms: valid codes in strictly ascending order (so no code twice), which
    // also lets the checks below find a room by binary search. A large state
    // is looked at in pieces on several threads; the fault reported is the
    // one of the first room at fault, as in one pass.
    struct Piece {
        size_t first_fault = SIZE_MAX;
        std::string error;
        std::vector<Place> places;
        std::vector<std::pair<uint32_t, bool>> attached;  // address, is the host
    };
    const size_t piece_count = std::max<size_t>(1, s.rooms.size() / CHECK_PIECE_ROOMS);
    std::vector<Piece> pieces(piece_count);
    std::vector<uint64_t> list_seqs(s.rooms.size());
    in_parallel(piece_count, [&](size_t p) {
        Piece& piece = pieces[p];
        const size_t from = s.rooms.size() * p / piece_count, to = s.rooms.size() * (p + 1) / piece_count;
        const auto fault = [&](size_t i, std::string why) {
            piece.first_fault = i;
            piece.error = std::move(why);
        };
        for (size_t i = from; i < to; ++i) {
            const Room& room = s.rooms[i];
            if (!is_room_code(room.room_code)) return fault(i, "a room code that is not six letters of the alphabet");
            if (i > 0 && !(s.rooms[i - 1].room_code < room.room_code)) return fault(i, "room codes out of order");
            std::string why;
            if (!check_room(room, s.saved_core_ms, why)) return fault(i, std::move(why));
            if (room.list_seq >= s.next_list_seq) return fault(i, "room " + room.room_code + ": list order number too large");
            list_seqs[i] = room.list_seq;
            // The attached members (all but a departed host): by endpoint key
            // for the member index, by address for the client counts.
            for (size_t k = room.host_gone ? 1 : 0; k < room.members.size(); ++k) {
                const Member& m = room.members[k];
                piece.places.push_back(Place{endpoint_key(m.endpoint), packed_code(room.room_code), m.slot});
                piece.attached.emplace_back(m.endpoint.address, k == 0);
            }
        }
    });
    for (Piece& piece : pieces) {
        if (piece.first_fault != SIZE_MAX) return fail(error, piece.error);
    }
    std::vector<Place> places;
    std::vector<std::pair<uint32_t, bool>> attached;
    size_t attached_count = 0;
    for (const Piece& piece : pieces) attached_count += piece.places.size();
    places.reserve(attached_count);
    attached.reserve(attached_count);
    for (Piece& piece : pieces) {
        places.insert(places.end(), piece.places.begin(), piece.places.end());
        attached.insert(attached.end(), piece.attached.begin(), piece.attached.end());
        piece = Piece{};
    }
    // The three sorts, at once when the state is large.
    const auto sort = [&](size_t which) {
        if (which == 0) radix_sort(list_seqs, 64, [](uint64_t seq) { return seq; });
        if (which == 1) radix_sort(places, 48, [](const Place& p) { return p.key; });
        if (which == 2) radix_sort(attached, 32, [](const std::pair<uint32_t, bool>& a) { return uint64_t{a.first}; });
    };
    if (piece_count > 1) {
        in_parallel(3, sort);
    } else {
        for (size_t which = 0; which < 3; ++which) sort(which);
    }
    if (std::adjacent_find(list_seqs.begin(), list_seqs.end()) != list_seqs.end()) {
        return fail(error, "a list order number used twice");
    }

    // The member index is exactly the attached members, each under its own
    // endpoint, room and slot: entry for entry the sorted places.
    if (s.member_index.size() != places.size()) {
        return fail(error, "the member index holds " + std::to_string(s.member_index.size()) +
                               " entries for " + std::to_string(places.size()) + " attached members");
    }
    for (size_t i = 0; i < places.size(); ++i) {
        const auto& [key, ref] = s.member_index[i];
        const Place& place = places[i];
        if (key == place.key && ref.slot == place.slot && packed_code(ref.room_code) == place.code) continue;
        return fail(error, index_fault(s));
    }
    // Every address in the rooms has its client record, with the rooms' counts:
    // both lists in address order, walked side by side.
    size_t next = 0;
    for (size_t i = 0; i < s.clients.size(); ++i) {
        const auto& [address, client] = s.clients[i];
        if (i > 0 && !(s.clients[i - 1].first < address)) return fail(error, "client table out of order");
        if (client.last_seen_ms > s.saved_core_ms || client.control_bucket.last_ms > s.saved_core_ms ||
            client.join_bucket.last_ms > s.saved_core_ms) {
            return fail(error, "client " + address_to_text(address) + ": seen after the save");
        }
        if (next < attached.size() && attached[next].first < address) break;  // an address without a record
        int32_t memberships = 0, hosted = 0;
        for (; next < attached.size() && attached[next].first == address; ++next) {
            ++memberships;
            hosted += attached[next].second ? 1 : 0;
        }
        if (client.memberships != memberships || client.hosted_rooms != hosted) {
            return fail(error, "client " + address_to_text(address) + ": counts differ from the rooms");
        }
    }
    if (next != attached.size()) return fail(error, "an address in the rooms without a client record");
    return true;
}

}  // namespace quorvane
