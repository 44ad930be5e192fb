#pragma once
// Makes a running server count one started game, so that its statistics
// change and its next save writes the file.

#include <cstdint>
#include <string>

#include "protocol/messages.hpp"
#include "server_process.hpp"
#include "udp_peer.hpp"

namespace quorvane::testing {

// Hosts a public room on `map` that is not open, which counts as a started
// game at once. True when the server answered with its RoomState.
inline bool count_one_game(uint16_t port, const std::string& map = "Dunes") {
    HostRoom room;
    room.session = 0x3333;
    room.game_version = 1;
    room.flags = RoomFlags::public_;
    room.max_players = 4;
    room.player_count = 1;
    room.title = "one game";
    room.map = map;
    UdpPeer host;
    host.send(Endpoint{LOOPBACK, port}, encode_host_room(room));
    return host.receive_type(MessageType::RoomState, 3000).has_value();
}

}  // namespace quorvane::testing
