// Feeds arbitrary datagrams to the RelaySend decoder. Beyond not crashing, the
// payload must be a view of the datagram's bytes after offset 15, and the
// message must survive re-encoding, also as the RelayDeliver it turns into.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "protocol/messages.hpp"
#include "fuzz_check.hpp"

namespace {

using quorvane::fuzzing::check;

bool same_bytes(std::span<const uint8_t> a, std::span<const uint8_t> b) {
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace quorvane;
    const std::span<const uint8_t> bytes(data, size);
    const auto decoded = decode_relay_send(bytes);
    // Exactly the datagrams with a RelaySend header and 9 more bytes decode.
    check(decoded.ok() == (size >= 15 && peek_message_type(bytes) == MessageType::RelaySend));
    if (!decoded) return 0;
    const RelaySend& m = *decoded;
    check(m.payload.data() == data + 15 && m.payload.size() == size - 15);

    const auto resent = encode_relay_send(m.session, m.to_slot, m.payload);
    const RelaySend again = *decode_relay_send(resent);
    check(again.session == m.session && again.to_slot == m.to_slot && same_bytes(again.payload, m.payload));

    const auto deliver_bytes = encode_relay_deliver(m.to_slot, m.payload);
    const RelayDeliver delivered = *decode_relay_deliver(deliver_bytes);
    check(delivered.from_slot == m.to_slot && same_bytes(delivered.payload, m.payload));
    return 0;
}
