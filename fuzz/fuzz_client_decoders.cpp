// Feeds arbitrary datagrams to every decoder of the client side: the server's
// replies (RoomState, JoinReply, RoomList, RelayDeliver) and the peer
// forms (hello, sealed header, probe body). Beyond not crashing, what decodes must survive re-encoding.

#include <algorithm>
#include <array>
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
    // The peer forms: a hello comes back byte for byte, a sealed header keeps its fields.
    if (const auto h = decode_hello(bytes)) {
        check(h->from_slot != h->to_slot);
        const auto again = encode_hello(*h);
        check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    }
    if (const auto h = decode_sealed_header(bytes)) {
        check(size >= SEAL_OVERHEAD && h->from_slot != h->to_slot);
        std::array<uint8_t, SEALED_HEADER_SIZE> again{};
        write_sealed_header(*h, again);
        check(std::equal(again.begin(), again.end(), bytes.begin()));
    }
    if (const auto b = decode_probe_body(bytes)) {
        const auto again = encode_probe_body(*b);
        check(std::equal(again.begin(), again.end(), bytes.begin(), bytes.end()));
    }
    return 0;
}
