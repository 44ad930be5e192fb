/*
 * Seals and opens the datagrams between two players, with a separate key for each direction. Both
 * keys come from set_peer_key, so until it succeeds seal returns nothing and open refuses. Each
 * sealed datagram takes the next counter, which is also its nonce; open checks that counter
 * against the replay window, decrypts, and then marks it as seen or leaves that to the caller.
 */
#include "client/peer_session.hpp"

#include <sodium.h>

#include <cstring>

namespace quorvane::client {

namespace {

static_assert(crypto_kx_PUBLICKEYBYTES == PEER_KEY_SIZE && crypto_kx_SEEDBYTES == KEY_SEED_SIZE);
static_assert(crypto_aead_chacha20poly1305_IETF_ABYTES == SEAL_TAG_SIZE);
static_assert(crypto_aead_chacha20poly1305_IETF_NPUBBYTES == 12 && crypto_aead_chacha20poly1305_IETF_KEYBYTES == 32);

// The label of the derivation; a new format would take a new one.
constexpr char KEY_LABEL[] = "quorvane peer key v1";

void ensure_sodium() {
    // Idempotent and thread-safe; fails only when no randomness source exists,
    // which the library does not use here.
    static const int ready = sodium_init();
    (void)ready;
}

// One direction's key: keyed BLAKE2b of the label, the room id and the
// ordered pair of slots and the password, under crypto_kx's key for that direction.
void direction_key(const uint8_t* kx_key, uint64_t room_id, uint8_t from_slot, uint8_t to_slot,
                   std::string_view password, uint8_t* out) {
    crypto_generichash_state st;
    crypto_generichash_init(&st, kx_key, crypto_kx_SESSIONKEYBYTES, 32);
    // sizeof counts the closing zero byte too, so 21 bytes are hashed; both players must hash the
    // same ones or nothing opens.
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(KEY_LABEL), sizeof KEY_LABEL);
    uint8_t fixed[8 + 2 + 4];
    for (int i = 0; i < 8; ++i) fixed[i] = static_cast<uint8_t>(room_id >> (8 * i));
    fixed[8] = from_slot;
    fixed[9] = to_slot;
    const auto len = static_cast<uint32_t>(password.size());
    for (int i = 0; i < 4; ++i) fixed[10 + i] = static_cast<uint8_t>(len >> (8 * i));
    crypto_generichash_update(&st, fixed, sizeof fixed);
    crypto_generichash_update(&st, reinterpret_cast<const uint8_t*>(password.data()), password.size());
    crypto_generichash_final(&st, out, 32);
    sodium_memzero(&st, sizeof st);
}

// The counter fills the first 8 of the 12 bytes, little-endian. A nonce must never repeat under
// one key; both players may use the same counter value because their sending keys differ.
void nonce_of(uint64_t counter, uint8_t* nonce) {
    for (int i = 0; i < 8; ++i) nonce[i] = static_cast<uint8_t>(counter >> (8 * i));
    std::memset(nonce + 8, 0, 4);
}

}  // namespace

RoomKeys::RoomKeys(std::span<const uint8_t, KEY_SEED_SIZE> seed) {
    ensure_sodium();
    crypto_kx_seed_keypair(public_.data(), secret_.data(), seed.data());
}

RoomKeys::~RoomKeys() { sodium_memzero(secret_.data(), secret_.size()); }

ReplayWindow::Verdict ReplayWindow::check(uint64_t counter) const {
    if (!any_ || counter > highest_) return Verdict::fresh;
    // With highest_ at SIZE + 5, counter 5 is too old and 6 is the oldest still tracked. Counters
    // that share a bit are SIZE apart, so within the window each has its own.
    if (highest_ - counter >= SIZE) return Verdict::too_old;
    const uint64_t bit = counter % SIZE;
    return (bits_[bit / 64] >> (bit % 64)) & 1 ? Verdict::repeated : Verdict::fresh;
}

// Expects a counter that check called fresh: one older than the window would set the bit of a
// newer counter.
void ReplayWindow::accept(uint64_t counter) {
    if (!any_ || counter > highest_) {
        // From 10 to 13 the advance is 3: the loop clears 11 and 12, whose bits still describe
        // counters SIZE lower, and 13 is set at the end. A first counter, or a jump of SIZE or
        // more, clears the whole ring.
        const uint64_t advance = any_ ? counter - highest_ : SIZE;
        if (advance >= SIZE) {
            bits_.fill(0);
        } else {
            // The counters that slide into the window have not been seen.
            for (uint64_t c = highest_ + 1; c != counter; ++c) {
                const uint64_t bit = c % SIZE;
                bits_[bit / 64] &= ~(uint64_t{1} << (bit % 64));
            }
        }
        any_ = true;
        highest_ = counter;
    }
    const uint64_t bit = counter % SIZE;
    bits_[bit / 64] |= uint64_t{1} << (bit % 64);
}

PeerSession::PeerSession(uint64_t room_id, uint8_t my_slot, uint8_t peer_slot, std::string_view password)
    : room_id_(room_id), my_slot_(my_slot), peer_slot_(peer_slot), password_(password) {
    ensure_sodium();
}

PeerSession::~PeerSession() {
    sodium_memzero(send_key_.data(), send_key_.size());
    sodium_memzero(receive_key_.data(), receive_key_.size());
    sodium_memzero(password_.data(), password_.size());
}

bool PeerSession::set_peer_key(const RoomKeys& mine, std::span<const uint8_t, PEER_KEY_SIZE> peer_public) {
    // The first key stays: a repeat of it succeeds without a new derivation, and a different one
    // fails and changes nothing.
    if (keyed_) return std::memcmp(peer_public_.data(), peer_public.data(), PEER_KEY_SIZE) == 0;
    uint8_t rx[crypto_kx_SESSIONKEYBYTES];
    uint8_t tx[crypto_kx_SESSIONKEYBYTES];
    // One player's tx equals the other's rx only if they take opposite roles, and comparing slots
    // settles that without a message: of slots 1 and 4, slot 1 is the client.
    const int r = my_slot_ < peer_slot_
                      ? crypto_kx_client_session_keys(rx, tx, mine.public_.data(), mine.secret_.data(), peer_public.data())
                      : crypto_kx_server_session_keys(rx, tx, mine.public_.data(), mine.secret_.data(), peer_public.data());
    if (r != 0) return false;
    direction_key(tx, room_id_, my_slot_, peer_slot_, password_, send_key_.data());
    // The slots swap here so that our receive key hashes the same pair as the peer's send key.
    direction_key(rx, room_id_, peer_slot_, my_slot_, password_, receive_key_.data());
    sodium_memzero(rx, sizeof rx);
    sodium_memzero(tx, sizeof tx);
    std::memcpy(peer_public_.data(), peer_public.data(), PEER_KEY_SIZE);
    keyed_ = true;
    return true;
}

size_t PeerSession::seal(SealedKind kind, std::span<const uint8_t> body, std::span<uint8_t> out) {
    const size_t size = body.size() + SEAL_OVERHEAD;
    // Refusing before the counter is taken means a failed call uses none up. Stopping at
    // UINT64_MAX keeps the counter from wrapping and repeating nonces.
    if (!keyed_ || out.size() < size || next_counter_ == UINT64_MAX) return 0;
    const uint64_t counter = next_counter_++;
    // Must precede the encryption, which authenticates these header bytes as associated data: a
    // changed slot or counter makes open fail.
    write_sealed_header({my_slot_, peer_slot_, counter}, out.first<SEALED_HEADER_SIZE>());
    // The inner kind is sealed with the body; libsodium reads the message
    // from a buffer of its own here rather than from the output.
    if (scratch_.size() < body.size() + 1) scratch_.resize(body.size() + 1);
    scratch_[0] = static_cast<uint8_t>(kind);
    if (!body.empty()) std::memcpy(scratch_.data() + 1, body.data(), body.size());
    uint8_t nonce[12];
    nonce_of(counter, nonce);
    unsigned long long written = 0;
    crypto_aead_chacha20poly1305_ietf_encrypt(out.data() + SEALED_HEADER_SIZE, &written, scratch_.data(),
                                              body.size() + 1, out.data(), SEALED_HEADER_SIZE, nullptr, nonce,
                                              send_key_.data());
    return SEALED_HEADER_SIZE + static_cast<size_t>(written);
}

std::vector<uint8_t> PeerSession::seal(SealedKind kind, std::span<const uint8_t> body) {
    std::vector<uint8_t> out(body.size() + SEAL_OVERHEAD);
    out.resize(seal(kind, body, out));
    return out;
}

// With commit false the counter stays fresh until the caller decides; PeerConnection uses this for
// direct datagrams from an endpoint other than its current path.
std::optional<Opened> PeerSession::open(std::span<const uint8_t> datagram, std::span<uint8_t> out, bool commit) {
    const auto header = decode_sealed_header(datagram);
    if (!header || header->from_slot != peer_slot_ || header->to_slot != my_slot_ || !keyed_ ||
        out.size() < datagram.size()) {
        ++dropped_unauthenticated_;
        return std::nullopt;
    }
    // The window is consulted before the costly part and updated only after
    // the datagram opened, so that forgeries cannot move it.
    if (window_.check(header->counter) != ReplayWindow::Verdict::fresh) {
        ++dropped_replayed_;
        return std::nullopt;
    }
    uint8_t nonce[12];
    nonce_of(header->counter, nonce);
    unsigned long long plain = 0;
    if (crypto_aead_chacha20poly1305_ietf_decrypt(out.data(), &plain, nullptr, datagram.data() + SEALED_HEADER_SIZE,
                                                  datagram.size() - SEALED_HEADER_SIZE, datagram.data(),
                                                  SEALED_HEADER_SIZE, nonce, receive_key_.data()) != 0) {
        ++dropped_unauthenticated_;
        return std::nullopt;
    }
    if (commit) window_.accept(header->counter);
    // The tag matched, so the peer derived the same keys, password included; that holds even if
    // the body turns out malformed.
    confirmed_ = true;
    const size_t body_size = static_cast<size_t>(plain) - 1;
    if (!valid_body(out[0], body_size)) {
        ++malformed_;
        return std::nullopt;
    }
    // The body points into out, past the kind byte, and lasts only until the caller reuses that
    // buffer.
    return Opened{static_cast<SealedKind>(out[0]), std::span<const uint8_t>(out.data() + 1, body_size), header->counter};
}

}  // namespace quorvane::client
