// Feeds arbitrary datagrams to every decoder of the client side: the server's
// replies (RoomState, JoinReply, RoomList, RelayDeliver) and the peer
// messages. Beyond not crashing, what decodes must survive re-encoding.

#include <cstddef>
#include <cstdint>
#include <span>

#include "client/client_codec.hpp"
#include "client/peer_wire.hpp"
#include "fuzz_check.hpp"
#include "protocol/messages.hpp"

namespace {

using quorvane::fuzzing::check;

template <typename Decode, typename Encode>
void round_trip(std::span<const uint8_t> bytes, Decode decode, Encode encode) {
    try {
        const auto m = decode(bytes);
        check(decode(encode(m)) == m);
    } catch (const quorvane::DecodeError&) {
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::span<const uint8_t> bytes(data, size);
    round_trip(bytes, client::decode_room_state, encode_room_state);
    round_trip(bytes, client::decode_join_reply, encode_join_reply);
    try {
        // Room texts are cut to 40 bytes when listed, so only short ones come back whole.
        const RoomList m = client::decode_room_list(bytes);
        bool short_texts = m.rooms.size() <= 255;
        for (const auto& r : m.rooms) short_texts = short_texts && r.title.size() <= 40 && r.map.size() <= 40 && r.details.size() <= 40;
        if (short_texts) check(client::decode_room_list(encode_room_list(m)) == m);
    } catch (const DecodeError&) {
    }
    try {
        const auto d = client::decode_relay_deliver(bytes);
        check(d.payload.size() == size - 7);
    } catch (const DecodeError&) {
    }
    if (const auto m = client::decode_peer(bytes)) {
        check(m->from_slot != m->to_slot);
        if (m->kind == client::PeerKind::Probe || m->kind == client::PeerKind::Answer) {
            check(client::encode_peer_probe(m->kind, m->from_slot, m->to_slot, m->nonce, m->token) ==
                  std::vector<uint8_t>(bytes.begin(), bytes.end()));
        } else {
            std::vector<uint8_t> again;
            client::encode_peer_header(again, m->kind, m->from_slot, m->to_slot, m->nonce);
            again.insert(again.end(), m->payload.begin(), m->payload.end());
            check(again == std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
    }
    return 0;
}
