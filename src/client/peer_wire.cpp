/*
 * Translates player-to-player datagrams between bytes and PeerMessage. The header is four magic
 * bytes, then kind, sender slot, receiver slot and a little-endian nonce; probes and answers add a
 * token. decode_peer checks only the form, so comparing the nonce with peer_nonce is left to its
 * caller.
 */
#include "client/peer_wire.hpp"

#include <cstring>

namespace quorvane::client {

namespace {

uint64_t load_u64(const uint8_t* p) {
    uint64_t v = 0;
    // Starts at the last byte, so p[0] ends up lowest; the caller has made sure of eight bytes.
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

uint32_t load_u32(const uint8_t* p) {
    // Without the casts, a top byte of 0x80 or more would shift into the sign bit of int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

void store(std::vector<uint8_t>& out, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

}  // namespace

// The order of the slots matters: 1 to 2 mixes in 0x102, 2 to 1 mixes in 0x201, so each direction
// gets its own nonce.
uint64_t peer_nonce(uint64_t room_id, uint8_t from_slot, uint8_t to_slot) {
    // splitmix64 finaliser over the room id and the ordered pair.
    uint64_t z = room_id ^ ((uint64_t(from_slot) << 8 | to_slot) * 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

std::optional<PeerMessage> decode_peer(std::span<const uint8_t> bytes) {
    if (bytes.size() < PEER_HEADER_SIZE || std::memcmp(bytes.data(), PEER_MAGIC, 4) != 0) return std::nullopt;
    PeerMessage m;
    const uint8_t kind = bytes[4];
    m.from_slot = bytes[5];
    m.to_slot = bytes[6];
    m.nonce = load_u64(bytes.data() + 7);
    switch (kind) {
        case uint8_t(PeerKind::Probe):
        case uint8_t(PeerKind::Answer):
            // The length must match exactly, so trailing bytes are refused; Data may carry any
            // length, even nothing after the header.
            if (bytes.size() != PEER_PROBE_SIZE) return std::nullopt;
            m.token = load_u32(bytes.data() + PEER_HEADER_SIZE);
            break;
        case uint8_t(PeerKind::Hello):
            if (bytes.size() != PEER_HEADER_SIZE) return std::nullopt;
            break;
        case uint8_t(PeerKind::Data):
            m.payload = bytes.subspan(PEER_HEADER_SIZE);
            break;
        default:
            return std::nullopt;
    }
    m.kind = static_cast<PeerKind>(kind);
    if (m.from_slot == m.to_slot) return std::nullopt;
    return m;
}

void encode_peer_header(std::vector<uint8_t>& out, PeerKind kind, uint8_t from_slot, uint8_t to_slot,
                        uint64_t nonce) {
    // Appends, so bytes already in `out` stay in front of the header.
    out.insert(out.end(), PEER_MAGIC, PEER_MAGIC + 4);
    out.push_back(static_cast<uint8_t>(kind));
    out.push_back(from_slot);
    out.push_back(to_slot);
    store(out, nonce, 8);
}

std::vector<uint8_t> encode_peer_probe(PeerKind kind, uint8_t from_slot, uint8_t to_slot, uint64_t nonce,
                                       uint32_t token) {
    std::vector<uint8_t> out;
    out.reserve(PEER_PROBE_SIZE);
    encode_peer_header(out, kind, from_slot, to_slot, nonce);
    store(out, token, 4);
    return out;
}

}  // namespace quorvane::client
