// Leaving a room: a member's LeaveRoom, and what a member's or the host's
// departure does to the room.

#include <string>

#include "core/server.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

void Server::on_leave_room(const Endpoint& from, std::span<const uint8_t> bytes) {
    const Decoded<LeaveRoom> msg = decode_leave_room(bytes);
    if (!msg) return counters_.count_malformed(MessageType::LeaveRoom);
    MemberLookup found = find_member(from);
    if (!found || found.member->session != msg->session) return;
    if (found.member->slot != 0) {
        member_left(*found.room, found.member->slot, "left");
    } else {
        host_left(*found.room, "closed by its host");
    }
}

void Server::member_left(const Room& room, uint8_t slot, const std::string& reason) {
    if (!rooms_.remove_member(room, slot)) return;
    if (settings_.verbose) {
        log_event("room " + room.room_code + ": player " + std::to_string(slot) + " " + reason);
    }
    if (room.host_gone && room.members.size() < 2) close_room(room, "empty (its host had left)");
}

void Server::host_left(const Room& room, const std::string& reason) {
    if ((room.flags & RoomFlags::open) != 0 || room.members.size() < 2 || room.host_gone) {
        close_room(room, reason);
        return;
    }
    // A running game goes on without its host; the detached entry keeps slot 0.
    rooms_.detach_host(room);
    if (settings_.verbose) {
        log_event("room " + room.room_code + ": the host left (" + reason + "); the game goes on with " +
                  std::to_string(room.members.size() - 1));
    }
}

}  // namespace quorvane
