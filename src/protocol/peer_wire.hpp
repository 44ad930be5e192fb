#pragma once
// The messages game clients send one another: punch probes and their
// answers, relay hellos and game data. They never reach the server except as
// the payload of a RelaySend, and their magic "qvph" shares no byte with the
// server's "QVNR", so neither side can take one for the other.
//
// Every message: magic (4) | kind (1) | from_slot (1) | to_slot (1) | nonce (8, little-endian)
// Probe and Answer add a token (4, little-endian); Data adds the game payload.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace quorvane {

inline constexpr uint8_t PEER_MAGIC[4] = {0x71, 0x76, 0x70, 0x68};  // "qvph"
inline constexpr size_t PEER_HEADER_SIZE = 15;
inline constexpr size_t PEER_PROBE_SIZE = PEER_HEADER_SIZE + 4;

enum class PeerKind : uint8_t {
    Probe = 1,   // "can you hear me on this endpoint": answered with the same token
    Answer = 2,  // the answer to a probe, sent back to the probe's source
    Hello = 3,   // through the relay only: "I know of you now, ask the server for me"
    Data = 4,    // game payload
};

struct PeerMessage {
    PeerKind kind = PeerKind::Probe;
    uint8_t from_slot = 0;
    uint8_t to_slot = 0;
    uint64_t nonce = 0;
    uint32_t token = 0;                // Probe and Answer
    std::span<const uint8_t> payload;  // Data: a view into the datagram
};

// The shared secret of one direction of a pair: both members know the room id
// (only the server and the room's members do), neither can mistake one
// direction or one pair for another.
uint64_t peer_nonce(uint64_t room_id, uint8_t from_slot, uint8_t to_slot);

// Strict: the magic, a known kind, the exact size for Probe, Answer and
// Hello, and two different slots.
std::optional<PeerMessage> decode_peer(std::span<const uint8_t> bytes);

// Appends the 15-byte header to `out` (Data: the payload follows it).
void encode_peer_header(std::vector<uint8_t>& out, PeerKind kind, uint8_t from_slot, uint8_t to_slot, uint64_t nonce);
std::vector<uint8_t> encode_peer_probe(PeerKind kind, uint8_t from_slot, uint8_t to_slot, uint64_t nonce,
                                       uint32_t token);

}  // namespace quorvane
