// The consistency checks of a decoded state: everything the running core
// keeps true of its rooms, member index and client table. A state that
// fails one is refused whole.

#include <algorithm>
#include <random>
#include <sstream>
#include <unordered_map>
#include <unordered_set>

#include "core/state_codec.hpp"
#include "net/endpoint.hpp"
#include "protocol/codes.hpp"
#include "protocol/framing.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

namespace {

constexpr size_t MAX_HOUSES = 8;  // what HostRoom carries at most

bool is_room_code(const std::string& code) {
    return code.size() == ROOM_CODE_LENGTH &&
           std::all_of(code.begin(), code.end(), [](char c) { return ROOM_CODE_ALPHABET.find(c) != std::string_view::npos; });
}

bool fail(std::string& error, const std::string& why) {
    error = why;
    return false;
}

bool check_room(const Room& room, std::string& error) {
    const std::string where = "room " + room.room_code + ": ";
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
    }
    return true;
}

}  // namespace

bool check_state(const StateImage& s, std::string& error) {
    if (s.has_first_seen && s.first_seen_ms > s.latest_ms) return fail(error, "uptime origin after the latest time");
    if (s.latest_ms > s.saved_core_ms) return fail(error, "saved before its latest time");
    if (!s.rng_state.empty()) {
        std::mt19937_64 engine;
        std::istringstream in(s.rng_state);
        in >> engine;
        if (in.fail()) return fail(error, "the room code generator's state is not readable");
    }

    // Rooms: valid codes in strictly ascending order (so no code twice).
    std::unordered_map<std::string, const Room*> by_code;
    std::unordered_set<uint64_t> list_seqs;
    by_code.reserve(s.rooms.size());
    for (size_t i = 0; i < s.rooms.size(); ++i) {
        const Room& room = s.rooms[i];
        if (!is_room_code(room.room_code)) return fail(error, "a room code that is not six letters of the alphabet");
        if (i > 0 && !(s.rooms[i - 1].room_code < room.room_code)) return fail(error, "room codes out of order");
        if (!check_room(room, error)) return false;
        if (room.list_seq >= s.next_list_seq || !list_seqs.insert(room.list_seq).second) {
            return fail(error, "room " + room.room_code + ": list order number reused");
        }
        by_code.emplace(room.room_code, &room);
    }

    // The member index names exactly the attached members, each at its place.
    size_t attached = 0;
    std::unordered_map<uint32_t, std::pair<int32_t, int32_t>> counts;  // address: memberships, hosted
    for (const Room& room : s.rooms) {
        for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
            ++attached;
            auto& count = counts[room.members[i].endpoint.address];
            ++count.first;
            if (i == 0) ++count.second;
        }
    }
    if (s.member_index.size() != attached) {
        return fail(error, "the member index holds " + std::to_string(s.member_index.size()) +
                               " entries for " + std::to_string(attached) + " attached members");
    }
    for (size_t i = 0; i < s.member_index.size(); ++i) {
        const auto& [key, ref] = s.member_index[i];
        if (i > 0 && !(s.member_index[i - 1].first < key)) return fail(error, "member index out of order");
        const auto room = by_code.find(ref.room_code);
        if (room == by_code.end()) return fail(error, "the member index names a missing room");
        const Room& r = *room->second;
        const uint8_t slot = ref.slot;  // clang 14 cannot capture a structured binding
        const auto member =
            std::find_if(r.members.begin(), r.members.end(), [slot](const Member& m) { return m.slot == slot; });
        if (member == r.members.end()) return fail(error, "the member index names a missing slot of room " + r.room_code);
        if (ref.slot == 0 && r.host_gone) return fail(error, "the member index names the departed host of room " + r.room_code);
        if (endpoint_key(member->endpoint) != key) {
            return fail(error, "the member index and room " + r.room_code + " disagree on an endpoint");
        }
    }

    // Every address in the rooms has its client record, with the rooms' counts.
    for (size_t i = 0; i < s.clients.size(); ++i) {
        const auto& [address, client] = s.clients[i];
        if (i > 0 && !(s.clients[i - 1].first < address)) return fail(error, "client table out of order");
        const auto it = counts.find(address);
        const int32_t memberships = it == counts.end() ? 0 : it->second.first;
        const int32_t hosted = it == counts.end() ? 0 : it->second.second;
        if (client.memberships != memberships || client.hosted_rooms != hosted) {
            return fail(error, "client " + address_to_text(address) + ": counts differ from the rooms");
        }
        if (it != counts.end()) counts.erase(it);
    }
    if (!counts.empty()) return fail(error, "an address in the rooms without a client record");
    return true;
}

}  // namespace quorvane
