#pragma once
// The keys and the seal between this client and one other player of a room.
//
// Each client makes an X25519 key pair for each room it is in (RoomKeys).
// When the public keys of a pair are exchanged, libsodium's crypto_kx gives
// the pair one shared key for each direction (the lower slot takes kx's
// client role); each is then bound, with keyed BLAKE2b (crypto_generichash),
// to the room id, the sending and the receiving slot and the room's password
// as text, which the server never sees. Every datagram is sealed with
// ChaCha20-Poly1305 (IETF) under its direction's key; the sender's counter is
// the nonce, and a window of the last 1024 counters seen drops repeats.
//
// Pure: no clock, no socket, no randomness of its own (the key pair is made
// from a seed the caller draws).

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/peer_wire.hpp"

namespace quorvane::client {

inline constexpr size_t KEY_SEED_SIZE = 32;

// Our key pair for one room.
class RoomKeys {
public:
    explicit RoomKeys(std::span<const uint8_t, KEY_SEED_SIZE> seed);
    ~RoomKeys();
    RoomKeys(const RoomKeys&) = delete;
    RoomKeys& operator=(const RoomKeys&) = delete;

    const std::array<uint8_t, PEER_KEY_SIZE>& public_key() const { return public_; }

private:
    friend class PeerSession;
    std::array<uint8_t, PEER_KEY_SIZE> public_{};
    std::array<uint8_t, PEER_KEY_SIZE> secret_{};
};

// The counters already seen from one sender: the highest and the 1023 below it.
class ReplayWindow {
public:
    static constexpr uint64_t SIZE = 1024;
    enum class Verdict { fresh, repeated, too_old };

    Verdict check(uint64_t counter) const;
    // Records a counter that check() found fresh and that then opened.
    void accept(uint64_t counter);

private:
    bool any_ = false;
    uint64_t highest_ = 0;
    std::array<uint64_t, SIZE / 64> bits_{};
};

struct Opened {
    SealedKind kind = SealedKind::data;
    std::span<const uint8_t> body;  // in the caller's buffer
    uint64_t counter = 0;
};

class PeerSession {
public:
    // `password`: the room's password as the game gave it ("" for none).
    PeerSession(uint64_t room_id, uint8_t my_slot, uint8_t peer_slot, std::string_view password);
    ~PeerSession();
    PeerSession(const PeerSession&) = delete;
    PeerSession& operator=(const PeerSession&) = delete;

    // Derives the pair's keys from the peer's public key. False, and nothing
    // changes, when the key is unusable (a low-order point) or differs from
    // the one already taken: the first key a peer sends is its key for the room.
    bool set_peer_key(const RoomKeys& mine, std::span<const uint8_t, PEER_KEY_SIZE> peer_public);
    bool has_keys() const { return keyed_; }
    // A datagram of the peer opened: it holds our key and derived the same keys.
    bool confirmed() const { return confirmed_; }
    const std::array<uint8_t, PEER_KEY_SIZE>& peer_key() const { return peer_public_; }
    uint8_t my_slot() const { return my_slot_; }
    uint8_t peer_slot() const { return peer_slot_; }

    // Seals `body` as `kind` into `out`; the datagram's size, or 0 without
    // keys or when `out` is smaller than body + SEAL_OVERHEAD.
    size_t seal(SealedKind kind, std::span<const uint8_t> body, std::span<uint8_t> out);
    std::vector<uint8_t> seal(SealedKind kind, std::span<const uint8_t> body);

    // Opens a sealed datagram from the peer to us into `out` (at least the
    // datagram's size). Nothing, and a counter goes up, when it is not ours,
    // does not open, is a repeat or too old, or carries a malformed body.
    // With `commit` false the counter is not yet taken: the caller decides by
    // commit() or refuse(), after looking at where the datagram came from.
    std::optional<Opened> open(std::span<const uint8_t> datagram, std::span<uint8_t> out, bool commit = true);
    void commit(uint64_t counter) { window_.accept(counter); }
    // An authentic datagram from the wrong place (a copy): dropped, counted,
    // and its counter left for the original.
    void refuse() { ++dropped_unauthenticated_; }

    uint64_t dropped_unauthenticated() const { return dropped_unauthenticated_; }
    uint64_t dropped_replayed() const { return dropped_replayed_; }
    uint64_t malformed() const { return malformed_; }

private:
    uint64_t room_id_;
    uint8_t my_slot_;
    uint8_t peer_slot_;
    std::string password_;
    bool keyed_ = false;
    bool confirmed_ = false;
    std::array<uint8_t, PEER_KEY_SIZE> peer_public_{};
    std::array<uint8_t, 32> send_key_{};
    std::array<uint8_t, 32> receive_key_{};
    uint64_t next_counter_ = 0;
    ReplayWindow window_;
    std::vector<uint8_t> scratch_;
    uint64_t dropped_unauthenticated_ = 0;
    uint64_t dropped_replayed_ = 0;
    uint64_t malformed_ = 0;
};

}  // namespace quorvane::client
