/*
 * Converts peer datagrams between bytes and structs, with fixed offsets and little-endian numbers
 * whatever the machine. peek_peer() checks magic, slots, form and size, and both datagram decoders
 * go through it before they read a field. Nothing here encrypts or authenticates: a decoded header
 * is only what the sender wrote.
 */
#include "client/sealed_wire.hpp"

#include <cstring>

namespace quorvane::client {

namespace {

// Reads from the last byte down, so p[0] ends up lowest: 60 B8 gives 0xB860, which is 47200.
// `bytes` must be at most 8.
uint64_t load(const uint8_t* p, int bytes) {
    uint64_t v = 0;
    for (int i = bytes - 1; i >= 0; --i) v = (v << 8) | p[i];
    return v;
}

// The inverse of load(); bits of `v` above the given width are dropped.
void store(uint8_t* p, uint64_t v, int bytes) {
    for (int i = 0; i < bytes; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

std::optional<PeerForm> peek_peer(std::span<const uint8_t> bytes) {
    // Seven bytes cover the magic, the form and both slots, so the reads below stay in bounds.
    if (bytes.size() < 7 || std::memcmp(bytes.data(), PEER_MAGIC, 4) != 0) return std::nullopt;
    if (bytes[5] == bytes[6]) return std::nullopt;
    switch (bytes[4]) {
        case uint8_t(PeerForm::hello):
            if (bytes.size() != HELLO_SIZE) return std::nullopt;
            return PeerForm::hello;
        case uint8_t(PeerForm::sealed):
            // Only a lower bound, since the sealed body varies in length; a hello must match its
            // size exactly.
            if (bytes.size() < SEAL_OVERHEAD) return std::nullopt;
            return PeerForm::sealed;
        default:
            return std::nullopt;
    }
}

std::optional<PeerHello> decode_hello(std::span<const uint8_t> bytes) {
    // An empty result compares unequal too, so this one test covers every malformed input and
    // guarantees HELLO_SIZE bytes for the fixed offsets below.
    if (peek_peer(bytes) != PeerForm::hello) return std::nullopt;
    PeerHello h;
    h.from_slot = bytes[5];
    h.to_slot = bytes[6];
    h.room_id = load(bytes.data() + 7, 8);
    std::memcpy(h.public_key.data(), bytes.data() + 15, PEER_KEY_SIZE);
    return h;
}

std::array<uint8_t, HELLO_SIZE> encode_hello(const PeerHello& hello) {
    std::array<uint8_t, HELLO_SIZE> out{};
    std::memcpy(out.data(), PEER_MAGIC, 4);
    out[4] = uint8_t(PeerForm::hello);
    out[5] = hello.from_slot;
    out[6] = hello.to_slot;
    store(out.data() + 7, hello.room_id, 8);
    std::memcpy(out.data() + 15, hello.public_key.data(), PEER_KEY_SIZE);
    return out;
}

std::optional<SealedHeader> decode_sealed_header(std::span<const uint8_t> bytes) {
    if (peek_peer(bytes) != PeerForm::sealed) return std::nullopt;
    // Reads up to byte 14 with no size check but peek_peer()'s, so SEAL_OVERHEAD must not drop
    // below 15.
    return SealedHeader{bytes[5], bytes[6], load(bytes.data() + 7, 8)};
}

void write_sealed_header(const SealedHeader& header, std::span<uint8_t, SEALED_HEADER_SIZE> out) {
    std::memcpy(out.data(), PEER_MAGIC, 4);
    out[4] = uint8_t(PeerForm::sealed);
    out[5] = header.from_slot;
    out[6] = header.to_slot;
    store(out.data() + 7, header.counter, 8);
}

// Data may have any length, even zero; unknown kinds are refused whatever their size.
bool valid_body(uint8_t kind, size_t body_size) {
    switch (kind) {
        case uint8_t(SealedKind::probe):
        case uint8_t(SealedKind::answer): return body_size == PROBE_BODY_SIZE;
        case uint8_t(SealedKind::keepalive):
        case uint8_t(SealedKind::goodbye): return body_size == 0;
        case uint8_t(SealedKind::data): return true;
        default: return false;
    }
}

std::optional<ProbeBody> decode_probe_body(std::span<const uint8_t> body) {
    if (body.size() != PROBE_BODY_SIZE) return std::nullopt;
    ProbeBody b;
    b.token = static_cast<uint32_t>(load(body.data(), 4));
    b.to.address = static_cast<uint32_t>(load(body.data() + 4, 4));
    b.to.port = static_cast<uint16_t>(load(body.data() + 8, 2));
    return b;
}

// Token at 0, address at 4, port at 8: ten bytes, which decode_probe_body() reads at the same
// offsets.
std::array<uint8_t, PROBE_BODY_SIZE> encode_probe_body(const ProbeBody& body) {
    std::array<uint8_t, PROBE_BODY_SIZE> out{};
    store(out.data(), body.token, 4);
    store(out.data() + 4, body.to.address, 4);
    store(out.data() + 8, body.to.port, 2);
    return out;
}

}  // namespace quorvane::client
