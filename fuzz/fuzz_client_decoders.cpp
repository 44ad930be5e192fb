// Feeds arbitrary datagrams to every decoder of the client side: the server's
// replies (RoomState, JoinReply, RoomList, RelayDeliver) and the peer
// messages. Beyond not crashing, what decodes must survive re-encoding.

#include <cstddef>
#include <cstdint>
#include <span>

#include "protocol/messages.hpp"
#include "protocol/peer_wire.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;

template <typename Decode, typename Encode>
void round_trip(std::span<const uint8_t> bytes, Decode decode, Encode encode) {
    if (const auto m = decode(bytes)) check(*decode(encode(*m)) == *m);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::span<const uint8_t> bytes(data, size);
    round_trip(bytes, decode_room_state, encode_room_state);
    round_trip(bytes, decode_join_reply, encode_join_reply);
    if (const auto list = decode_room_list(bytes)) {
        // Room texts are cut to 40 bytes when listed, so only short ones come back whole.
        const RoomList& m = *list;
        bool short_texts = m.rooms.size() <= 255;
        for (const auto& r : m.rooms) short_texts = short_texts && r.title.size() <= 40 && r.map.size() <= 40 && r.details.size() <= 40;
        if (short_texts) check(*decode_room_list(encode_room_list(m)) == m);
    }
    const auto d = decode_relay_deliver(bytes);
    check(d.ok() == (size >= 7 && peek_message_type(bytes) == MessageType::RelayDeliver));
    if (d) check(d->payload.data() == data + 7 && d->payload.size() == size - 7);
    if (const auto m = decode_peer(bytes)) {
        check(m->from_slot != m->to_slot);
        if (m->kind == PeerKind::Probe || m->kind == PeerKind::Answer) {
            check(encode_peer_probe(m->kind, m->from_slot, m->to_slot, m->nonce, m->token) ==
                  std::vector<uint8_t>(bytes.begin(), bytes.end()));
        } else {
            std::vector<uint8_t> again;
            encode_peer_header(again, m->kind, m->from_slot, m->to_slot, m->nonce);
            again.insert(again.end(), m->payload.begin(), m->payload.end());
            check(again == std::vector<uint8_t>(bytes.begin(), bytes.end()));
        }
    }
    return 0;
}
