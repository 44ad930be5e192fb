/*
 * Reads and writes the little-endian packet layout: flags, a 32-bit packet number, an optional
 * acknowledgement, then frames back to back to the end. On the reading side header() must come
 * before next(), because it sets where the frames start. Both sides check sizes before touching
 * bytes, and a reader that meets one bad frame yields no more. Only the low 32 bits of a number
 * travel; widen32() restores the rest from a nearby expected value.
 */
#include "client/link_wire.hpp"

#include <cstring>

namespace quorvane::client {

namespace {

constexpr uint8_t FLAG_ACK = 0x01;
constexpr uint8_t HEAD_CHANNEL = 0x07;
constexpr uint8_t HEAD_KIND_SHIFT = 4;
constexpr uint8_t HEAD_KIND = 0x30;
constexpr uint8_t HEAD_FRAGMENT = 0x40;
// Bits 3 and 7 carry no field; next() refuses a frame that sets either.
constexpr uint8_t HEAD_RESERVED = 0x88;

uint16_t load16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
uint32_t load32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

// Takes the upper bits from expected, then moves one range up or down if that lands nearer. With
// 32 bits, expected 0x100000005 and low 0xFFFFFFFE first give 0x1FFFFFFFE, more than half a range
// too high, so the result is 0xFFFFFFFE. An exact tie goes to the higher value.
uint64_t widen(uint64_t low, uint64_t expected, unsigned bits) {
    const uint64_t range = uint64_t(1) << bits;
    const uint64_t half = range / 2;
    const uint64_t mask = range - 1;
    uint64_t candidate = (expected & ~mask) | low;
    // Pick among candidate - range, candidate, candidate + range the one nearest to expected.
    if (candidate + half <= expected && candidate <= UINT64_MAX - range) {
        candidate += range;
    } else if (candidate > expected + half && candidate >= range) {
        // Without the candidate >= range test, a low expected value would wrap below zero.
        candidate -= range;
    }
    return candidate;
}

}  // namespace

uint64_t widen32(uint32_t low, uint64_t expected) { return widen(low, expected, 32); }

bool LinkReader::header(LinkHeader& out) {
    if (bytes_.size() < LINK_HEADER_SIZE) return false;
    const uint8_t flags = bytes_[0];
    // An unknown flag fails the whole packet, since it could change what follows the number.
    if ((flags & ~FLAG_ACK) != 0) return false;
    out.number = load32(bytes_.data() + 1);
    pos_ = LINK_HEADER_SIZE;
    out.ack.reset();
    if (flags & FLAG_ACK) {
        // On this failure out.number has already been written, so out counts only when the result
        // is true.
        if (bytes_.size() < pos_ + LINK_ACK_SIZE) return false;
        const uint8_t* p = bytes_.data() + pos_;
        out.ack = LinkAck{load32(p), load32(p + 4), load16(p + 8)};
        pos_ += LINK_ACK_SIZE;
    }
    return true;
}

std::optional<LinkFrame> LinkReader::next() {
    // The end of the packet and an earlier bad frame both give nullopt; malformed() tells them
    // apart.
    if (malformed_ || pos_ == bytes_.size()) return std::nullopt;
    auto bad = [this]() -> std::optional<LinkFrame> {
        malformed_ = true;
        return std::nullopt;
    };
    if (bytes_.size() - pos_ < LINK_FRAME_SIZE) return bad();
    const uint8_t* p = bytes_.data() + pos_;
    const uint8_t head = p[0];
    LinkFrame f;
    if (head & HEAD_RESERVED) return bad();
    const uint8_t kind = (head & HEAD_KIND) >> HEAD_KIND_SHIFT;
    if (kind > uint8_t(ChannelKind::sequenced)) return bad();
    f.channel = head & HEAD_CHANNEL;
    f.kind = static_cast<ChannelKind>(kind);
    f.fragment = (head & HEAD_FRAGMENT) != 0;
    f.seq = load32(p + 1);
    const uint16_t length = load16(p + 5);
    size_t at = pos_ + LINK_FRAME_SIZE;
    if (f.fragment) {
        // Only reliable messages may be split. The subtraction can't wrap, because the frame size
        // check above keeps at within the packet.
        if (f.kind != ChannelKind::reliable || bytes_.size() - at < LINK_FRAGMENT_EXTRA) return bad();
        const uint8_t* q = bytes_.data() + at;
        f.total = load32(q);
        f.index = load16(q + 4);
        f.piece_size = load16(q + 6);
        at += LINK_FRAGMENT_EXTRA;
        // The pieces tile the message: every one is piece_size bytes but the
        // last, which holds what is left; a message of one piece is no fragment.
        if (f.total > LINK_MAX_MESSAGE || f.piece_size < LINK_MIN_PIECE || f.total <= f.piece_size) return bad();
        // Rounds up: total 2500 with piece_size 1000 makes 3 pieces, so index may be 0 to 2, and
        // the last must hold exactly 500 bytes.
        const uint64_t pieces = (uint64_t(f.total) + f.piece_size - 1) / f.piece_size;
        if (f.index >= pieces) return bad();
        const uint64_t offset = uint64_t(f.index) * f.piece_size;
        const uint64_t expected = uint64_t(f.index) + 1 == pieces ? f.total - offset : f.piece_size;
        if (uint64_t(length) != expected) return bad();
    }
    if (bytes_.size() - at < length) return bad();
    f.data = bytes_.subspan(at, length);
    // Moves on only once the whole frame has passed its checks.
    pos_ = at + length;
    return f;
}

bool link_packet_valid(std::span<const uint8_t> packet) {
    LinkReader reader(packet);
    LinkHeader h;
    if (!reader.header(h)) return false;
    // Frames are read only for their checks; what matters is how the loop ended.
    while (reader.next()) {
    }
    return !reader.malformed();
}

void LinkWriter::put16(uint16_t v) {
    out_[pos_++] = static_cast<uint8_t>(v);
    out_[pos_++] = static_cast<uint8_t>(v >> 8);
}

// Lowest byte first: 0x01020304 goes out as 04 03 02 01. There is no bounds check here, so callers
// make sure of the room first.
void LinkWriter::put32(uint32_t v) {
    for (int i = 0; i < 4; ++i) out_[pos_++] = static_cast<uint8_t>(v >> (8 * i));
}

bool LinkWriter::header(const LinkHeader& h) {
    const size_t need = LINK_HEADER_SIZE + (h.ack ? LINK_ACK_SIZE : 0);
    // The header can only be the first thing written, and only once.
    if (pos_ != 0 || out_.size() < need) return false;
    put8(h.ack ? FLAG_ACK : 0);
    put32(h.number);
    if (h.ack) {
        put32(h.ack->largest);
        put32(h.ack->bits);
        put16(h.ack->delay_ms);
    }
    return true;
}

bool LinkWriter::frame(const LinkFrame& f) {
    // The length field has 16 bits. Checking before the first byte means a refused frame leaves
    // the packet as it was.
    if (f.data.size() > UINT16_MAX || room() < f.wire_size()) return false;
    put8(static_cast<uint8_t>((f.channel & HEAD_CHANNEL) | (uint8_t(f.kind) << HEAD_KIND_SHIFT) |
                              (f.fragment ? HEAD_FRAGMENT : 0)));
    put32(f.seq);
    put16(static_cast<uint16_t>(f.data.size()));
    if (f.fragment) {
        put32(f.total);
        put16(f.index);
        put16(f.piece_size);
    }
    // An empty span may have a null pointer, which memcpy must not be given even for zero bytes.
    if (!f.data.empty()) std::memcpy(out_.data() + pos_, f.data.data(), f.data.size());
    pos_ += f.data.size();
    return true;
}

}  // namespace quorvane::client
