#pragma once
// The client's side of the protocol: encoders of the messages clients send and
// decoders of the messages the server sends. For tests, the load tool and the
// probe; the server never links this.

#include <cstdint>
#include <span>
#include <vector>

#include "protocol/messages.hpp"

namespace quorvane::client {

std::vector<uint8_t> encode_host_room(const HostRoom& m);
std::vector<uint8_t> encode_join_room(const JoinRoom& m);
std::vector<uint8_t> encode_leave_room(uint64_t session);
std::vector<uint8_t> encode_list_rooms(uint16_t start, uint32_t reserved = 0);
std::vector<uint8_t> encode_relay_send(uint64_t session, uint8_t to_slot, std::span<const uint8_t> payload);

// Each throws DecodeError on malformed input.
RoomState decode_room_state(std::span<const uint8_t> bytes);
JoinReply decode_join_reply(std::span<const uint8_t> bytes);
RoomList decode_room_list(std::span<const uint8_t> bytes);
struct RelayDeliver {
    uint8_t from_slot = 0;
    std::vector<uint8_t> payload;
};
RelayDeliver decode_relay_deliver(std::span<const uint8_t> bytes);

}  // namespace quorvane::client
