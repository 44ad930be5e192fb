// The room list: one page of the public lobbies, newest first, served from the
// order-statistic list index of the room table in O(log n + page) whatever the start.

#include <algorithm>
#include <limits>

#include "core/server.hpp"
#include "protocol/messages.hpp"

namespace quorvane {

void Server::on_list_rooms(const Endpoint& from, std::span<const uint8_t> bytes, uint64_t /*now_ms*/,
                           std::vector<OutgoingDatagram>& out) {
    const Decoded<ListRooms> request = decode_list_rooms(bytes);
    if (!request) return counters_.count_malformed(MessageType::ListRooms);

    RoomList list;
    list.region = settings.region;
    const ListableIndex& listable = rooms.listable();
    list.total_rooms = static_cast<uint16_t>(
        std::min<size_t>(listable.size(), std::numeric_limits<uint16_t>::max()));
    list.start = request->start;
    for (auto it = listable.find_by_order(request->start);
         it != listable.end() && list.rooms.size() < ROOM_LIST_PAGE; ++it) {
        const Room* found = rooms.find(it->second);
        if (found == nullptr) continue;  // the index never outlives its room
        const Room& room = *found;
        RoomListEntry entry;
        entry.room_code = room.room_code;
        entry.title = room.title;
        entry.map = room.map;
        entry.details = room.details;
        entry.mode = room.mode;
        // Hosts may announce fewer players than have joined; show whichever is larger.
        entry.player_count = static_cast<uint8_t>(
            std::min<size_t>(std::max<size_t>(room.player_count, room.members.size()), 255));
        entry.max_players = room.max_players;
        entry.flags = room.flags;
        entry.game_version = room.game_version;
        list.rooms.push_back(std::move(entry));
    }

    // Charged to the reply budget by the dispatch, like every reply larger than its request.
    out.push_back({from, encode_room_list(list)});
}

}  // namespace quorvane
