// The relayed game traffic: a member's RelaySend to the server, and the
// RelayDeliver the server makes of it for the member named by its slot. The
// hottest messages of the protocol: their payloads are views, never copies,
// until the one copy into the datagram that leaves.

#include <cstring>

#include "protocol/messages.hpp"

namespace quorvane {

void write_relay_send_header(std::vector<uint8_t>& out, uint64_t session, uint8_t to_slot) {
    MessageWriter w(out, MessageType::RelaySend);
    w.write_u64(session);
    w.write_u8(to_slot);
}

std::vector<uint8_t> encode_relay_send(uint64_t session, uint8_t to_slot, std::span<const uint8_t> payload) {
    std::vector<uint8_t> out;
    out.reserve(RELAY_SEND_HEADER_SIZE + payload.size());
    write_relay_send_header(out, session, to_slot);
    ByteWriter(out).write_bytes(payload);
    return out;
}

Decoded<RelaySend> decode_relay_send(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    RelaySend m;
    r.expect_header(MessageType::RelaySend);
    m.session = r.read_u64();
    m.to_slot = r.read_u8();
    m.payload = r.read_rest();
    return r.result(std::move(m));
}

std::vector<uint8_t> encode_relay_deliver(uint8_t from_slot, std::span<const uint8_t> payload) {
    // One allocation, one copy of the payload.
    MessageWriter w(MessageType::RelayDeliver, RELAY_DELIVER_HEADER_SIZE + payload.size());
    w.write_u8(from_slot);
    w.write_bytes(payload);
    return w.finish();
}

void write_relay_deliver_header(std::span<uint8_t, RELAY_DELIVER_HEADER_SIZE> out, uint8_t from_slot) {
    std::memcpy(out.data(), MESSAGE_MAGIC, sizeof MESSAGE_MAGIC);
    out[4] = static_cast<uint8_t>(MessageType::RelayDeliver);
    out[5] = PROTOCOL_VERSION;
    out[6] = from_slot;
}

Decoded<RelayDeliver> decode_relay_deliver(std::span<const uint8_t> bytes) {
    MessageReader r(bytes);
    RelayDeliver m;
    r.expect_header(MessageType::RelayDeliver);
    m.from_slot = r.read_u8();
    m.payload = r.read_rest();
    return r.result(std::move(m));
}

}  // namespace quorvane
