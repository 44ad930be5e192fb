// A member that comes back from a new endpoint: its NAT gave it a new public
// port (the mapping expired during a silence) or it moved to another network.
// The server knows members by endpoint, so without this the member could
// never reach its place again. The session, which the client chose at random
// and keeps secret for its stay, is what proves it is the same member.

#include <string>

#include "core/server.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

std::optional<ReplyCode> Server::join_by_session(const Endpoint& from, const Room& room, const JoinRoom& msg,
                                             const Client& client, uint64_t now_ms,
                                             std::vector<OutgoingDatagram>& out) {
    const Member* mover = nullptr;
    for (size_t i = room.host_gone ? 1 : 0; i < room.members.size() && mover == nullptr; ++i) {
        if (room.members[i].session == msg.session) mover = &room.members[i];
    }
    if (mover == nullptr) return std::nullopt;
    if (room.password_hash != 0 && room.password_hash != msg.password_hash) return ReplyCode::wrong_password;
    const bool host = mover->slot == 0;
    // The new address takes the membership (and the hosted room) over; on the
    // same address only the port changes and the counts stay as they are.
    if (from.address != mover->endpoint.address &&
        (rooms_.memberships_seen(client) >= settings_.max_clients_per_ip ||
         (host && rooms_.hosted_seen(client) >= settings_.max_rooms_per_ip))) {
        return ReplyCode::address_limit;
    }

    rooms_.move_member(room, *mover, from, msg.private_endpoints, now_ms);
    if (settings_.verbose) {
        const std::string who = host ? "the host" : "player " + std::to_string(mover->slot);
        log_event("room " + room.room_code + ": " + who + " moved to a new endpoint", &from);
    }
    // The mover hears what a repeat would tell it; everyone else in the room
    // learns its new endpoint as the host learns of a join.
    if (host) {
        out.push_back({from, encode_room_state(room_state_for(room))});
    } else {
        out.push_back({from, encode_join_reply(join_reply_for(room, *mover, from))});
    }
    const RoomState state = room_state_for(room);
    for (size_t i = room.host_gone ? 1 : 0; i < room.members.size(); ++i) {
        const Member& other = room.members[i];
        if (&other != mover) out.push_back({other.endpoint, encode_room_state(state)});
    }
    return ReplyCode::ok;
}

}  // namespace quorvane
