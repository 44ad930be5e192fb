#pragma once
// The wire format of the datagrams between players (the client library's;
// the server only relays them). They never reach the
// server except as the payload of a RelaySend, and their magic "qvph" shares
// no byte with the server's "QVNR", so neither side can take one for the other.
//
// Two forms, all integers little-endian:
//   hello  (through the relay only, in clear): magic (4) | kind 5 | from_slot |
//          to_slot | room_id (8) | public key (32)                  = 47 bytes
//   sealed: magic (4) | kind 6 | from_slot | to_slot | counter (8) |
//           ciphertext of (inner kind (1) | body) | tag (16)      = 32 + body
// The first 15 bytes of a sealed datagram are its associated data; the
// counter, padded with four zero bytes, is the nonce.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

#include "net/endpoint.hpp"

namespace quorvane {

inline constexpr uint8_t PEER_MAGIC[4] = {0x71, 0x76, 0x70, 0x68};  // "qvph"
inline constexpr size_t PEER_KEY_SIZE = 32;                           // an X25519 public key
inline constexpr size_t HELLO_SIZE = 7 + 8 + PEER_KEY_SIZE;
inline constexpr size_t SEALED_HEADER_SIZE = 15;
inline constexpr size_t SEAL_TAG_SIZE = 16;
// What sealing adds to a body: header, inner kind, tag.
inline constexpr size_t SEAL_OVERHEAD = SEALED_HEADER_SIZE + 1 + SEAL_TAG_SIZE;
inline constexpr size_t PROBE_BODY_SIZE = 10;

enum class PeerForm : uint8_t {
    hello = 5,
    sealed = 6,
};

// What a sealed datagram carries; hidden from everyone but the pair.
enum class SealedKind : uint8_t {
    probe = 1,      // "can you hear me at this endpoint": token, the endpoint it was sent to
    answer = 2,     // the answer, to the probe's source: the probe's token and endpoint echoed
    keepalive = 3,  // nothing to send for a while; also confirms the keys
    data = 4,       // a packet of the link above
    goodbye = 5,    // the sender leaves the room
};

struct PeerHello {
    uint8_t from_slot = 0;
    uint8_t to_slot = 0;
    uint64_t room_id = 0;
    std::array<uint8_t, PEER_KEY_SIZE> public_key{};
};

struct SealedHeader {
    uint8_t from_slot = 0;
    uint8_t to_slot = 0;
    uint64_t counter = 0;
};

// Probe and answer bodies.
struct ProbeBody {
    uint32_t token = 0;
    Endpoint to;  // where the probe was sent
};

// The form of a peer datagram: the magic, a known form, two different slots
// and (hello) the exact size or (sealed) room for the header, kind and tag.
std::optional<PeerForm> peek_peer(std::span<const uint8_t> bytes);

std::optional<PeerHello> decode_hello(std::span<const uint8_t> bytes);
std::array<uint8_t, HELLO_SIZE> encode_hello(const PeerHello& hello);

std::optional<SealedHeader> decode_sealed_header(std::span<const uint8_t> bytes);
void write_sealed_header(const SealedHeader& header, std::span<uint8_t, SEALED_HEADER_SIZE> out);

// A known inner kind whose body has its kind's size: exactly 10 bytes for
// probe and answer, none for keep-alive and goodbye, any for data.
bool valid_body(uint8_t kind, size_t body_size);

std::optional<ProbeBody> decode_probe_body(std::span<const uint8_t> body);
std::array<uint8_t, PROBE_BODY_SIZE> encode_probe_body(const ProbeBody& body);

}  // namespace quorvane
