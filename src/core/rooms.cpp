// Hosting and the life of a room: creation, host updates, the started game,
// and its closing with the bookkeeping of its game.

#include <algorithm>
#include <string>

#include "core/server.hpp"
#include "protocol/codes.hpp"
#include "protocol/messages.hpp"

namespace quorvane {
namespace {

// Turns a host's announcement into either an update of the room it already hosts or a new room,
// and ends rooms with their game's duration counted. Room changes go through rooms_, which hands
// back const references, and both hosting paths pass through mark_game_started before the reply is
// built by room_state_for. Closing reads the game's times and the room code first, since the room
// is gone after its removal.
bool has_flag(uint8_t flags, uint8_t bit) { return (flags & bit) != 0; }

}  // namespace

void Server::on_host_room(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                          std::vector<OutgoingDatagram>& out) {
    const Decoded<HostRoom> decoded = decode_host_room(bytes);
    if (!decoded) return counters_.count_malformed(MessageType::HostRoom);
    const HostRoom& msg = *decoded;
    // Session 0 is dropped without a reply and without being counted as malformed.
    if (msg.session == 0) return;

    if (MemberLookup found = find_member(from)) {
        // An endpoint already in a room must present the session recorded for it; a mismatch
        // changes nothing and gets no answer.
        if (found.member->session != msg.session) return;
        if (found.member->slot == 0) {
            // An update of the room this endpoint hosts.
            const Room& room = *found.room;
            rooms_.update_host(room, msg, now_ms);
            mark_game_started(room, now_ms);
            out.push_back({from, encode_room_state(room_state_for(room))});
            return;
        }
        // A member that hosts gives up its place first; the room may close with it.
        member_left(*found.room, found.member->slot, "became a host");
    }

    const Client& client = clients_.find_or_create(from.address, now_ms);
    // A refusal carries only a status and the region; its room code, id and members keep their
    // defaults.
    auto refuse = [&](ReplyCode code) {
        RoomState refusal;
        refusal.status = code;
        refusal.region = settings_.region;
        out.push_back({from, encode_room_state(refusal)});
    };
    // The clamp comes before the cast because a negative limit would turn into a huge size_t: -1
    // becomes 0 here, so every new room is refused.
    if (rooms_.rooms_seen() >= static_cast<size_t>(std::max(settings_.max_rooms, 0))) {
        refuse(ReplyCode::server_full);
        return;
    }
    if (rooms_.hosted_seen(client) >= settings_.max_rooms_per_ip ||
        rooms_.memberships_seen(client) >= settings_.max_clients_per_ip) {
        refuse(ReplyCode::address_limit);
        return;
    }

    std::string code;
    bool free_code = false;
    // Stops at the first free code. If all 100 draws are taken, the host gets server_full even
    // though the room limit was not reached.
    for (int attempt = 0; attempt < ROOM_CODE_ATTEMPTS && !free_code; ++attempt) {
        code = make_room_code(rng_());
        free_code = !room_code_taken(code);
    }
    if (!free_code) {
        refuse(ReplyCode::server_full);
        return;
    }

    Room fresh;
    fresh.room_code = code;
    // Setting the lowest bit keeps the id from ever being 0: a draw of 6 becomes 7, and 7 stays 7.
    fresh.room_id = rng_() | 1;
    fresh.created_ms = now_ms;
    fresh.game_version = msg.game_version;
    apply_announcement(fresh, msg);
    fresh.player_houses = msg.player_houses;
    Member host;
    host.slot = 0;
    host.endpoint = from;
    host.private_endpoints = msg.private_endpoints;
    host.session = msg.session;
    host.last_seen_ms = now_ms;
    // The host must go in first, as room_state_for takes the front member for the host.
    fresh.members.push_back(std::move(host));

    // fresh is moved from here, so what follows reads the stored room.
    const Room& room = rooms_.create(std::move(fresh));
    ++counters_.rooms_created;
    mark_game_started(room, now_ms);
    if (settings_.verbose) {
        std::string text = "room " + code + " opened (";
        text += has_flag(room.flags, RoomFlags::public_) ? "public" : "private";
        if (has_flag(room.flags, RoomFlags::has_password)) text += ", password";
        text += "); rooms " + std::to_string(rooms_.rooms_seen());
        log_event(text, &from);
    }
    out.push_back({from, encode_room_state(room_state_for(room))});
}

void Server::mark_game_started(const Room& room, uint64_t now_ms) {
    // Only a true result from start_game counts a game; host updates come through here repeatedly.
    if (!rooms_.start_game(room, now_ms)) return;
    stats_.count_game(wall_seconds(), room.mode, room.map, room.player_houses);
    mark_stats_changed();
}

RoomState Server::room_state_for(const Room& room) const {
    RoomState state;
    state.status = ReplyCode::ok;
    state.region = settings_.region;
    state.room_code = room.room_code;
    state.room_id = room.room_id;
    if (!room.members.empty()) state.host_endpoint = room.members.front().endpoint;
    // Starts at 1 because the front member is already reported as host_endpoint.
    for (size_t i = 1; i < room.members.size(); ++i) {
        const Member& m = room.members[i];
        state.members.push_back(MemberEntry{m.slot, m.endpoint, m.private_endpoints});
    }
    return state;
}

void Server::close_room(std::string code, const std::string& reason) {
    if (const Room* room = rooms_.find(code)) close_room(*room, reason);
}

void Server::close_room(const Room& room, const std::string& reason) {
    if (room.game_started) {
        // An expiry's removals end the game at the expiry's time, however much later they are made.
        const uint64_t end_ms = std::max(applying_expiry_ ? expiry_now_ms_ : latest_ms_, room.game_started_ms);
        // The max above keeps this unsigned subtraction from wrapping: a start at 5000 with an end
        // of 4000 gives 0, while an end of 65500 gives 60 whole seconds.
        stats_.count_duration((end_ms - room.game_started_ms) / 1000);
        mark_stats_changed();
    }
    // Copied because room must not be read once it is removed, and the log lines still need the
    // code.
    const std::string code = room.room_code;
    rooms_.remove(room);
    if (!settings_.verbose) return;
    if (applying_expiry_ && expiry_logs_) {
        // The room count follows once the line's place in the order is known.
        ++expiry_counted_;
        // The size before the push serves as the sequence number, so lines with the same list and
        // code keep the order they were made in.
        expiry_lines_.push_back(
            ExpiryLine{expiry_list_, expiry_code_, static_cast<uint32_t>(expiry_lines_.size()), "room " + code + " " + reason, true});
        return;
    }
    log_event("room " + code + " " + reason + "; rooms " + std::to_string(rooms_.rooms_seen()));
}

}  // namespace quorvane
