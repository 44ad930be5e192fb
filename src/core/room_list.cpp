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
    list.region = settings_.region;
    // The rooms whose expiry verdict is in force are gone to this answer: the
    // list index counts them apart, so the page is found among the others.
    const ListableIndex& listable = rooms_.listable();
    list.total_rooms = static_cast<uint16_t>(
        std::min<size_t>(rooms_.listed_seen(), std::numeric_limits<uint16_t>::max()));
    list.start = request->start;
    size_t order = request->start;
    for (auto it = rooms_.listed_at(order); it != listable.end() && list.rooms.size() < ROOM_LIST_PAGE; ++it) {
        // A run of departing rooms is stepped over in one search.
        if (rooms_.gone_to_answers(it)) it = rooms_.listed_at(order);
        if (it == listable.end()) break;
        ++order;
        const Room* found = rooms_.find(it->second.code);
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
            std::min<size_t>(std::max<size_t>(room.player_count, rooms_.members_seen(room)), 255));
        entry.max_players = room.max_players;
        entry.flags = room.flags;
        entry.game_version = room.game_version;
        list.rooms.push_back(std::move(entry));
    }

    // Charged to the reply budget by the dispatch, like every reply larger than its request.
    out.push_back({from, encode_room_list(list)});
}

}  // namespace quorvane
