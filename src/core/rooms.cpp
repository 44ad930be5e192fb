// Hosting and the life of a room: creation, host updates, the started game,
// departures of members and hosts, and removal with its bookkeeping.

#include <algorithm>
#include <string>

#include "core/server.hpp"
#include "protocol/codes.hpp"
#include "protocol/messages.hpp"

namespace quorvane {
namespace {

bool has_flag(uint8_t flags, uint8_t bit) { return (flags & bit) != 0; }

bool is_listable(const Room& room) {
    return has_flag(room.flags, RoomFlags::public_) && has_flag(room.flags, RoomFlags::open);
}

ListableKey listable_key(const Room& room) { return {room.created_ms, room.list_seq}; }

// The settings shared by creation and update: what the host announces about its room.
void apply_announcement(Room& room, const HostRoom& msg) {
    room.flags = msg.flags;
    room.password_hash = has_flag(msg.flags, RoomFlags::has_password) ? msg.password_hash : 0;
    room.mode = msg.mode;
    room.player_count = msg.player_count;
    room.max_players = std::max<uint8_t>(msg.max_players, 2);
    room.title = msg.title;
    room.map = msg.map;
    room.details = msg.details;
}

}  // namespace

void Server::on_host_room(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                          std::vector<OutgoingDatagram>& out) {
    const HostRoom msg = decode_host_room(bytes);
    if (msg.session == 0) return;

    if (MemberLookup found = find_member(from)) {
        if (found.member->session != msg.session) return;
        if (found.member->slot == 0) {
            // An update of the room this endpoint hosts.
            Room& room = *found.room;
            untally_room(room);
            apply_announcement(room, msg);
            tally_room(room);
            if (!room.game_started && !msg.player_houses.empty()) room.player_houses = msg.player_houses;
            mark_game_started(room, now_ms);
            Member& host = room.members.front();
            host.private_endpoints = msg.private_endpoints;
            host.last_seen_ms = now_ms;
            out.push_back({from, encode_room_state(room_state_for(room))});
            return;
        }
        // A member that hosts gives up its place first; the room may close with it.
        member_left(*found.room, found.member->slot, "became a host");
    }

    const Client& client = find_or_create_client(from.address, now_ms);
    auto refuse = [&](ReplyCode code) {
        RoomState refusal;
        refusal.status = code;
        refusal.region = settings.region;
        out.push_back({from, encode_room_state(refusal)});
    };
    if (rooms.size() >= static_cast<size_t>(std::max(settings.max_rooms, 0))) {
        refuse(ReplyCode::server_full);
        return;
    }
    if (client.hosted_rooms >= settings.max_rooms_per_ip || client.memberships >= settings.max_clients_per_ip) {
        refuse(ReplyCode::address_limit);
        return;
    }

    std::string code;
    bool free_code = false;
    for (int attempt = 0; attempt < ROOM_CODE_ATTEMPTS && !free_code; ++attempt) {
        code = make_room_code(rng());
        free_code = !rooms.contains(code);
    }
    if (!free_code) {
        refuse(ReplyCode::server_full);
        return;
    }

    Room fresh;
    fresh.room_code = code;
    fresh.room_id = rng() | 1;
    fresh.created_ms = now_ms;
    fresh.game_version = msg.game_version;
    apply_announcement(fresh, msg);
    fresh.player_houses = msg.player_houses;
    fresh.next_slot = 1;
    fresh.list_seq = next_list_seq++;
    Member host;
    host.slot = 0;
    host.endpoint = from;
    host.private_endpoints = msg.private_endpoints;
    host.session = msg.session;
    host.last_seen_ms = now_ms;
    fresh.members.push_back(std::move(host));

    Room& room = rooms.emplace(code, std::move(fresh)).first->second;
    tally_room(room);
    member_index[endpoint_key(from)] = MemberRef{code, 0};
    change_client_counts(from.address, +1, +1);
    ++counters.rooms_created;
    mark_game_started(room, now_ms);
    if (settings.verbose) {
        std::string text = "room " + code + " opened (";
        text += has_flag(room.flags, RoomFlags::public_) ? "public" : "private";
        if (has_flag(room.flags, RoomFlags::has_password)) text += ", password";
        text += "); rooms " + std::to_string(rooms.size());
        log_event(text, &from);
    }
    out.push_back({from, encode_room_state(room_state_for(room))});
}

void Server::mark_game_started(Room& room, uint64_t now_ms) {
    if (room.game_started || has_flag(room.flags, RoomFlags::open)) return;
    untally_room(room);
    room.game_started = true;
    room.game_started_ms = now_ms;
    tally_room(room);
    stats.count_game(wall_seconds(), room.mode, room.map, room.player_houses);
    stats_dirty = true;
    ++stats_version;
}

RoomState Server::room_state_for(const Room& room) const {
    RoomState state;
    state.status = ReplyCode::ok;
    state.region = settings.region;
    state.room_code = room.room_code;
    state.room_id = room.room_id;
    if (!room.members.empty()) state.host_endpoint = room.members.front().endpoint;
    for (size_t i = 1; i < room.members.size(); ++i) {
        const Member& m = room.members[i];
        state.members.push_back(MemberEntry{m.slot, m.endpoint, m.private_endpoints});
    }
    return state;
}

namespace {

// Removes the index entry of `endpoint` only while it still names this room and
// slot: an entry that names another membership belongs to that one.
void erase_index_entry(Server& server, const Endpoint& endpoint, const std::string& code, uint8_t slot) {
    auto it = server.member_index.find(endpoint_key(endpoint));
    if (it != server.member_index.end() && it->second.room_code == code && it->second.slot == slot) {
        server.member_index.erase(it);
    }
}

}  // namespace

void Server::member_left(Room& room, uint8_t slot, const std::string& reason) {
    if (room.members.size() < 2) return;
    auto it = std::find_if(room.members.begin() + 1, room.members.end(),
                           [slot](const Member& m) { return m.slot == slot; });
    if (it == room.members.end()) return;
    const Endpoint endpoint = it->endpoint;
    erase_index_entry(*this, endpoint, room.room_code, slot);
    change_client_counts(endpoint.address, -1, 0);
    room.members.erase(it);
    if (settings.verbose) {
        log_event("room " + room.room_code + ": player " + std::to_string(slot) + " " + reason);
    }
    if (room.host_gone && room.members.size() < 2) remove_room(room.room_code, "empty (its host had left)");
}

void Server::host_left(Room& room, const std::string& reason) {
    if (has_flag(room.flags, RoomFlags::open) || room.members.size() < 2 || room.host_gone) {
        remove_room(room.room_code, reason);
        return;
    }
    // A running game goes on without its host; the detached entry keeps slot 0.
    const Endpoint host = room.members.front().endpoint;
    erase_index_entry(*this, host, room.room_code, 0);
    change_client_counts(host.address, -1, -1);
    room.host_gone = true;
    if (settings.verbose) {
        log_event("room " + room.room_code + ": the host left (" + reason + "); the game goes on with " +
                  std::to_string(room.members.size() - 1));
    }
}

void Server::remove_room(std::string code, const std::string& reason) {
    auto it = rooms.find(code);
    if (it == rooms.end()) return;
    Room& room = it->second;
    if (room.game_started) {
        const uint64_t end_ms = std::max(latest_ms, room.game_started_ms);
        stats.count_duration((end_ms - room.game_started_ms) / 1000);
        stats_dirty = true;
        ++stats_version;
    }
    // A detached host entry no longer counts for its address and has no index entry.
    for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
        const Member& m = room.members[i];
        erase_index_entry(*this, m.endpoint, code, m.slot);
        change_client_counts(m.endpoint.address, -1, i == 0 ? -1 : 0);
    }
    untally_room(room);
    rooms.erase(it);
    if (settings.verbose) log_event("room " + code + " " + reason + "; rooms " + std::to_string(rooms.size()));
}

void Server::tally_room(const Room& room) {
    if (is_listable(room)) {
        ++tallies.public_rooms;
        listable.insert({listable_key(room), room.room_code});
    }
    if (room.game_started) {
        ++tallies.games_running;
    } else {
        ++tallies.lobbies_open;
    }
}

void Server::untally_room(const Room& room) {
    if (is_listable(room)) {
        --tallies.public_rooms;
        listable.erase(listable_key(room));
    }
    if (room.game_started) {
        --tallies.games_running;
    } else {
        --tallies.lobbies_open;
    }
}

bool Server::listable_consistent() const {
    RoomTallies counted;
    for (const auto& [code, room] : rooms) {
        if (is_listable(room)) {
            ++counted.public_rooms;
            auto entry = listable.find(listable_key(room));
            if (entry == listable.end() || entry->second != code) return false;
        }
        if (room.game_started) {
            ++counted.games_running;
        } else {
            ++counted.lobbies_open;
        }
    }
    return counted.public_rooms == listable.size() && counted.public_rooms == tallies.public_rooms &&
           counted.lobbies_open == tallies.lobbies_open && counted.games_running == tallies.games_running;
}

}  // namespace quorvane
