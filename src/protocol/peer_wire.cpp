#include "protocol/peer_wire.hpp"

#include <cstring>

#include "protocol/bytes.hpp"

namespace quorvane {

uint64_t peer_nonce(uint64_t room_id, uint8_t from_slot, uint8_t to_slot) {
    // splitmix64 finaliser over the room id and the ordered pair.
    uint64_t z = room_id ^ ((uint64_t(from_slot) << 8 | to_slot) * 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::optional<PeerMessage> decode_peer(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    const auto magic = r.read_view(sizeof PEER_MAGIC);
    PeerMessage m;
    const uint8_t kind = r.read_u8();
    m.from_slot = r.read_u8();
    m.to_slot = r.read_u8();
    m.nonce = r.read_u64();
    if (!r.ok() || std::memcmp(magic.data(), PEER_MAGIC, sizeof PEER_MAGIC) != 0) return std::nullopt;
    switch (kind) {
        case uint8_t(PeerKind::Probe):
        case uint8_t(PeerKind::Answer):
            m.token = r.read_u32();
            break;
        case uint8_t(PeerKind::Hello):
            break;
        case uint8_t(PeerKind::Data):
            m.payload = r.read_rest();
            break;
        default:
            return std::nullopt;
    }
    // Probe, Answer and Hello have one size only.
    if (!r.ok() || r.remaining() != 0 || m.from_slot == m.to_slot) return std::nullopt;
    m.kind = static_cast<PeerKind>(kind);
    return m;
}

void encode_peer_header(std::vector<uint8_t>& out, PeerKind kind, uint8_t from_slot, uint8_t to_slot,
                        uint64_t nonce) {
    ByteWriter w(out);
    w.write_bytes(PEER_MAGIC);
    w.write_u8(static_cast<uint8_t>(kind));
    w.write_u8(from_slot);
    w.write_u8(to_slot);
    w.write_u64(nonce);
}

std::vector<uint8_t> encode_peer_probe(PeerKind kind, uint8_t from_slot, uint8_t to_slot, uint64_t nonce,
                                       uint32_t token) {
    std::vector<uint8_t> out;
    out.reserve(PEER_PROBE_SIZE);
    encode_peer_header(out, kind, from_slot, to_slot, nonce);
    ByteWriter(out).write_u32(token);
    return out;
}

}  // namespace quorvane
