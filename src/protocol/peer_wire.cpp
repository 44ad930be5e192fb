/*
 * Reads and writes the datagrams players exchange: hellos, the clear header of sealed ones, and
 * the probe bodies carried inside. Both header decoders pass through peek_peer() first, so they
 * can skip the prefix it checked and read at fixed offsets. No encryption happens here;
 * valid_body() and the probe functions work on plain body bytes.
 */
#include "protocol/peer_wire.hpp"

#include <cstring>

#include "protocol/bytes.hpp"

namespace quorvane {

std::optional<PeerForm> peek_peer(std::span<const uint8_t> bytes) {
    ByteReader r(bytes);
    const auto magic = r.read_view(sizeof PEER_MAGIC);
    const uint8_t form = r.read_u8();
    const uint8_t from_slot = r.read_u8();
    const uint8_t to_slot = r.read_u8();
    // ok() is tested first so that memcmp never runs on a view from a datagram too short for the
    // prefix.
    if (!r.ok() || std::memcmp(magic.data(), PEER_MAGIC, sizeof PEER_MAGIC) != 0 || from_slot == to_slot) {
        return std::nullopt;
    }
    switch (form) {
        case uint8_t(PeerForm::hello):
            if (bytes.size() != HELLO_SIZE) return std::nullopt;
            return PeerForm::hello;
        case uint8_t(PeerForm::sealed):
            // Room for the header, the inner kind and the tag.
            if (bytes.size() < SEAL_OVERHEAD) return std::nullopt;
            // An empty body makes exactly 32 bytes. Whether a body suits its kind is for
            // valid_body(), since the kind is sealed too.
            return PeerForm::sealed;
        default:
            return std::nullopt;
    }
}

std::optional<PeerHello> decode_hello(std::span<const uint8_t> bytes) {
    if (peek_peer(bytes) != PeerForm::hello) return std::nullopt;
    ByteReader r(bytes);
    // Skips the magic and the form byte, which peek_peer() has already matched.
    r.read_view(5);
    PeerHello h;
    h.from_slot = r.read_u8();
    h.to_slot = r.read_u8();
    h.room_id = r.read_u64();
    const auto key = r.read_view(PEER_KEY_SIZE);
    if (!r.ok()) return std::nullopt;
    std::memcpy(h.public_key.data(), key.data(), PEER_KEY_SIZE);
    return h;
}

std::array<uint8_t, HELLO_SIZE> encode_hello(const PeerHello& hello) {
    std::vector<uint8_t> bytes;
    bytes.reserve(HELLO_SIZE);
    ByteWriter w(bytes);
    w.write_bytes(PEER_MAGIC);
    w.write_u8(uint8_t(PeerForm::hello));
    w.write_u8(hello.from_slot);
    w.write_u8(hello.to_slot);
    w.write_u64(hello.room_id);
    w.write_bytes(hello.public_key);
    std::array<uint8_t, HELLO_SIZE> out{};
    // Copies a fixed 47 bytes, so the writes above must add up to that: 4 + 3 + 8 + 32.
    std::memcpy(out.data(), bytes.data(), HELLO_SIZE);
    return out;
}

std::optional<SealedHeader> decode_sealed_header(std::span<const uint8_t> bytes) {
    if (peek_peer(bytes) != PeerForm::sealed) return std::nullopt;
    ByteReader r(bytes);
    r.read_view(5);
    SealedHeader h;
    h.from_slot = r.read_u8();
    h.to_slot = r.read_u8();
    h.counter = r.read_u64();
    if (!r.ok()) return std::nullopt;
    return h;
}

void write_sealed_header(const SealedHeader& header, std::span<uint8_t, SEALED_HEADER_SIZE> out) {
    // Into the caller's datagram buffer, which the seal then fills behind it.
    std::memcpy(out.data(), PEER_MAGIC, sizeof PEER_MAGIC);
    out[4] = uint8_t(PeerForm::sealed);
    out[5] = header.from_slot;
    out[6] = header.to_slot;
    // Low byte first, as the format demands: counter 0x0102 puts 0x02 in out[7] and 0x01 in
    // out[8]. These header bytes are the seal's associated data, so they must not change after
    // sealing.
    for (int i = 0; i < 8; ++i) out[7 + i] = static_cast<uint8_t>(header.counter >> (8 * i));
}

bool valid_body(uint8_t kind, size_t body_size) {
    switch (kind) {
        case uint8_t(SealedKind::probe):
        case uint8_t(SealedKind::answer): return body_size == PROBE_BODY_SIZE;
        case uint8_t(SealedKind::keepalive):
        case uint8_t(SealedKind::goodbye): return body_size == 0;
        // Even an empty body passes; link_packet_valid() judges the packet inside.
        case uint8_t(SealedKind::data): return true;
        default: return false;
    }
}

std::optional<ProbeBody> decode_probe_body(std::span<const uint8_t> body) {
    // An exact match, so trailing bytes are refused as well as short bodies.
    if (body.size() != PROBE_BODY_SIZE) return std::nullopt;
    ByteReader r(body);
    ProbeBody b;
    b.token = r.read_u32();
    b.to.address = r.read_u32();
    b.to.port = r.read_u16();
    if (!r.ok()) return std::nullopt;
    return b;
}

std::array<uint8_t, PROBE_BODY_SIZE> encode_probe_body(const ProbeBody& body) {
    std::vector<uint8_t> bytes;
    bytes.reserve(PROBE_BODY_SIZE);
    ByteWriter w(bytes);
    w.write_u32(body.token);
    w.write_u32(body.to.address);
    w.write_u16(body.to.port);
    std::array<uint8_t, PROBE_BODY_SIZE> out{};
    // Relies on the three writes filling all 10 bytes: 4 + 4 + 2. A new field needs a larger
    // PROBE_BODY_SIZE and a matching read in decode_probe_body().
    std::memcpy(out.data(), bytes.data(), PROBE_BODY_SIZE);
    return out;
}

}  // namespace quorvane
