/*
 * Turns link packets into records and back, and rebuilds 64-bit counters from the 32 bits that
 * travel. Reading is one forward pass over a shared ByteReader: header() comes first, then next()
 * until it yields nothing, and a failure recorded on the reader ends the pass. Writing mirrors it:
 * LinkWriter measures a whole header or frame against the room left before its first byte, so a
 * refusal leaves the packet untouched.
 */
#include "protocol/link_wire.hpp"

namespace quorvane {

namespace {

constexpr uint8_t FLAG_ACK = 0x01;
constexpr uint8_t HEAD_CHANNEL = 0x07;
constexpr uint8_t HEAD_KIND_SHIFT = 4;
constexpr uint8_t HEAD_KIND = 0x30;
constexpr uint8_t HEAD_FRAGMENT = 0x40;
constexpr uint8_t HEAD_RESERVED = 0x88;

// low must already fit in the given number of bits, since it is or'ed in without a mask, and bits
// must stay below 64 for the shift to be defined.
uint64_t widen(uint64_t low, uint64_t expected, unsigned bits) {
    const uint64_t range = uint64_t(1) << bits;
    const uint64_t half = range / 2;
    const uint64_t mask = range - 1;
    uint64_t candidate = (expected & ~mask) | low;
    // Pick among candidate - range, candidate, candidate + range the one nearest to expected.
    if (candidate + half <= expected && candidate <= UINT64_MAX - range) {
        candidate += range;
    } else if (candidate > expected + half && candidate >= range) {
        // With 32 bits, expected 0x100000002 and low 0xFFFFFFFF first give 0x1FFFFFFFF, over half
        // a range ahead, so this yields 0xFFFFFFFF, three behind. Without the candidate >= range
        // test, values near zero would wrap around.
        candidate -= range;
    }
    return candidate;
}

}  // namespace

uint64_t widen32(uint32_t low, uint64_t expected) { return widen(low, expected, 32); }

Decoded<LinkHeader> LinkReader::header() {
    LinkHeader h;
    const uint8_t flags = r_.read_u8();
    h.number = r_.read_u32();
    // Only records the failure; the ok() test at the end turns it into the result.
    if ((flags & ~FLAG_ACK) != 0) r_.fail(DecodeFailure::field);
    if (flags & FLAG_ACK) {
        LinkAck a;
        a.largest = r_.read_u32();
        a.bits = r_.read_u32();
        a.delay_ms = r_.read_u16();
        h.ack = a;
    }
    if (!r_.ok()) return r_.failure();
    return h;
}

std::optional<LinkFrame> LinkReader::next() {
    if (!r_.ok() || r_.remaining() == 0) return std::nullopt;
    LinkFrame f;
    const uint8_t head = r_.read_u8();
    f.seq = r_.read_u32();
    const uint16_t length = r_.read_u16();
    const uint8_t kind = (head & HEAD_KIND) >> HEAD_KIND_SHIFT;
    f.channel = head & HEAD_CHANNEL;
    f.kind = static_cast<ChannelKind>(kind);
    f.fragment = (head & HEAD_FRAGMENT) != 0;
    if ((head & HEAD_RESERVED) || kind > uint8_t(ChannelKind::sequenced)) r_.fail(DecodeFailure::field);
    if (f.fragment) {
        if (f.kind != ChannelKind::reliable) r_.fail(DecodeFailure::field);
        f.total = r_.read_u32();
        f.index = r_.read_u16();
        f.piece_size = r_.read_u16();
        // The pieces tile the message: every one is piece_size bytes but the
        // last, which holds what is left; a message of one piece is no fragment.
        if (r_.ok()) {
            // The minimum piece size also keeps zero away from the division below.
            if (f.total > LINK_MAX_MESSAGE || f.piece_size < LINK_MIN_PIECE || f.total <= f.piece_size) {
                r_.fail(DecodeFailure::field);
            } else {
                // Rounds up: total 150 in pieces of 64 makes 3, and index 2 starts at 128 and must
                // carry 22 bytes.
                const uint64_t pieces = (uint64_t(f.total) + f.piece_size - 1) / f.piece_size;
                const uint64_t offset = uint64_t(f.index) * f.piece_size;
                const uint64_t expected = uint64_t(f.index) + 1 == pieces ? f.total - offset : f.piece_size;
                if (f.index >= pieces || uint64_t(length) != expected) r_.fail(DecodeFailure::field);
            }
        }
    }
    f.data = r_.read_view(length);
    if (!r_.ok()) return std::nullopt;
    return f;
}

bool link_packet_valid(std::span<const uint8_t> packet) {
    LinkReader reader(packet);
    if (!reader.header()) return false;
    while (reader.next()) {
    }
    // next() also stops at a bad frame, so only this tells a fault from the end.
    return !reader.malformed();
}

bool LinkWriter::header(const LinkHeader& h) {
    const size_t need = LINK_HEADER_SIZE + (h.ack ? LINK_ACK_SIZE : 0);
    // A header goes only into an empty packet, so it is first and written once.
    if (size() != 0 || room() < need) return false;
    w_.write_u8(h.ack ? FLAG_ACK : 0);
    w_.write_u32(h.number);
    if (h.ack) {
        w_.write_u32(h.ack->largest);
        w_.write_u32(h.ack->bits);
        w_.write_u16(h.ack->delay_ms);
    }
    return true;
}

bool LinkWriter::frame(const LinkFrame& f) {
    // Only sizes are checked; the fragment fields must already meet the rules next() enforces.
    if (f.data.size() > UINT16_MAX || room() < f.wire_size()) return false;
    // Reliable fragment on channel 2 gives 0x52; a channel of 9 would go out as 1.
    w_.write_u8(static_cast<uint8_t>((f.channel & HEAD_CHANNEL) | (uint8_t(f.kind) << HEAD_KIND_SHIFT) |
                                     (f.fragment ? HEAD_FRAGMENT : 0)));
    w_.write_u32(f.seq);
    w_.write_u16(static_cast<uint16_t>(f.data.size()));
    if (f.fragment) {
        w_.write_u32(f.total);
        w_.write_u16(f.index);
        w_.write_u16(f.piece_size);
    }
    w_.write_bytes(f.data);
    return true;
}

}  // namespace quorvane
