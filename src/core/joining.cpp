// Joining a room by its code, with the introductions for NAT punch-through.

#include <algorithm>
#include <string>

#include "core/server.hpp"
#include "protocol/codes.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

void Server::on_join_room(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t now_ms,
                          std::vector<OutgoingDatagram>& out) {
    const Decoded<JoinRoom> decoded = decode_join_room(bytes);
    if (!decoded) return counters_.count_malformed(MessageType::JoinRoom);
    const JoinRoom& msg = *decoded;
    // A zero session is dropped without a reply or a counter, as is a sender whose session does
    // not match its membership further down.
    if (msg.session == 0) return;

    std::string region;
    std::string code;
    // An unreadable code is not counted as malformed: it becomes empty, still costs an attempt,
    // and ends as room_not_found.
    if (!parse_join_code(msg.join_code, region, code)) code.clear();

    // Every refusal carries the looked-for code and the region, zeros elsewhere.
    JoinReply refusal;
    refusal.region = settings_.region;
    refusal.room_code = code;
    auto refuse = [&](ReplyCode result) {
        refusal.result = result;
        ++counters_.refused_joins;
        out.push_back({from, encode_join_reply(refusal)});
    };

    // This comes before the rate limit, so a member repeating its join because a reply was lost
    // spends no attempt.
    const MemberLookup found = find_member(from);
    if (found) {
        const Room& current = *found.room;
        const Member& member = *found.member;
        if (member.session != msg.session) return;
        if (member.slot != 0 && current.room_code == code) {
            // A repeated join: the member only hears its place again.
            rooms_.refresh_member(current, member, msg.private_endpoints, now_ms);
            out.push_back({from, encode_join_reply(join_reply_for(current, member, from))});
            return;
        }
        // The old room is left before the new one is looked up, so a refusal below leaves the
        // sender in neither. These calls can close the room or remove the member, so current and
        // member must not be used after them; later, found only tells that the sender had a place
        // on arrival.
        if (member.slot == 0) {
            host_left(current, "its host joined another room");
        } else {
            member_left(current, member.slot, "joined another room");
        }
    }

    const Client& client = clients_.find_or_create(from.address, now_ms);
    const double per_min = static_cast<double>(settings_.join_attempts_per_min);
    // The bucket belongs to the address without its port and is charged before the lookup, so
    // wrong codes cost as much as right ones. At 60 attempts per minute it refills one per second
    // with a burst of 15; at 8 per minute the quarter would be 2, so the floor of 3 applies.
    if (!client.join_bucket.take(1.0, per_min / 60.0, std::max(per_min * 0.25, 3.0), now_ms)) {
        ++counters_.rate_limited;
        refuse(ReplyCode::too_many_attempts);
        return;
    }

    const Room* found_room = code.empty() ? nullptr : find_room(code);
    if (found_room == nullptr) {
        refuse(ReplyCode::room_not_found);
        return;
    }
    const Room& room = *found_room;
    if (!found) {
        // A member whose public endpoint changed (a new NAT mapping, another network).
        if (const std::optional<ReplyCode> moved = join_by_session(from, room, msg, client, now_ms, out)) {
            if (*moved != ReplyCode::ok) refuse(*moved);
            return;
        }
    }
    if (room.game_version != msg.game_version) {
        refuse(ReplyCode::version_mismatch);
        return;
    }
    // A stored hash of 0 means no password. Testing it before the open flag and the capacity keeps
    // those two answers from senders without the password.
    if (room.password_hash != 0 && room.password_hash != msg.password_hash) {
        refuse(ReplyCode::wrong_password);
        return;
    }
    if ((room.flags & RoomFlags::open) == 0) {
        refuse(ReplyCode::room_closed);
        return;
    }
    // With max_room_size 16, a max_players of 1 counts as 2 and one of 40 as 16. The member count
    // includes the host's entry, and a room whose next_slot has reached 255 is full whatever its
    // size.
    const size_t capacity = static_cast<size_t>(
        std::min<int32_t>(std::max<int32_t>(room.max_players, 2), settings_.max_room_size));
    if (room.members.size() >= capacity || room.next_slot == 255) {
        refuse(ReplyCode::room_full);
        return;
    }
    if (rooms_.memberships_seen(client) >= settings_.max_clients_per_ip) {
        refuse(ReplyCode::address_limit);
        return;
    }

    Member joiner;
    joiner.endpoint = from;
    joiner.private_endpoints = msg.private_endpoints;
    joiner.session = msg.session;
    joiner.last_seen_ms = now_ms;
    const Member& added = rooms_.add_member(room, std::move(joiner));
    ++counters_.joins;
    if (settings_.verbose) {
        log_event("room " + room.room_code + ": player " + std::to_string(added.slot) + " joined (" +
                      std::to_string(room.members.size()) + " in)",
                  &from);
    }
    out.push_back({from, encode_join_reply(join_reply_for(room, added, from))});
    // The joiner's reply already lists the others; of the existing members, only the front entry,
    // the host's place, is sent the new state here.
    out.push_back({room.members.front().endpoint, encode_room_state(room_state_for(room))});
}

JoinReply Server::join_reply_for(const Room& room, const Member& member, const Endpoint& endpoint) const {
    JoinReply reply;
    reply.result = ReplyCode::ok;
    reply.region = settings_.region;
    reply.room_code = room.room_code;
    reply.slot = member.slot;
    reply.room_id = room.room_id;
    reply.your_endpoint = endpoint;
    reply.host_slot = 0;
    if (!room.members.empty()) {
        reply.host_endpoint = room.members.front().endpoint;
        reply.host_private_endpoints = room.members.front().private_endpoints;
    }
    // The host has its own fields, so the list starts after it and also omits the recipient: in a
    // room with slots 0 to 3, the reply to slot 2 lists 1 and 3.
    for (size_t i = 1; i < room.members.size(); ++i) {
        const Member& m = room.members[i];
        if (m.slot == member.slot) continue;
        reply.members.push_back(MemberEntry{m.slot, m.endpoint, m.private_endpoints});
    }
    return reply;
}

}  // namespace quorvane
