// The link's packet format: exact bytes both ways, and every malformed shape refused.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <vector>

#include "protocol/link_wire.hpp"

namespace quorvane {
namespace {

// Builds a packet with the real writer, which appends to `buf`. The limit of 2000 is well above
// what these tests write, so a refusal here is an error. The checks are EXPECT because gtest's
// ASSERT macros cannot be used in a function that returns a value.
std::vector<uint8_t> write(const LinkHeader& h, const std::vector<LinkFrame>& frames) {
    std::vector<uint8_t> buf;
    LinkWriter w(buf, 2000);
    EXPECT_TRUE(w.header(h));
    for (const LinkFrame& f : frames) EXPECT_TRUE(w.frame(f));
    EXPECT_EQ(w.size(), buf.size());
    return buf;
}

// Frames refer to their data through a span, so these bytes live at namespace scope and outlast
// every frame that uses them.
const std::vector<uint8_t> DATA = {0xAA, 0xBB, 0xCC};

// Makes an unfragmented frame; the fragment fields stay as LinkFrame initialises them. `data` is
// not copied and must outlive the frame.
LinkFrame frame(uint8_t channel, ChannelKind kind, uint32_t seq, std::span<const uint8_t> data) {
    LinkFrame f;
    f.channel = channel;
    f.kind = kind;
    f.seq = seq;
    f.data = data;
    return f;
}

// Each frame kind, with and without an acknowledgement block: its exact
// bytes, the same fields read back, and every cut inside it refused.
TEST(LinkWire, EachFrameKindHasItsExactBytesAndReadsBack) {
    // Static, so that the lambda below can use it without a capture.
    static const std::vector<uint8_t> piece(64, 0x5A);
    // Piece 1 is not the last of its message, so its data must be exactly piece_size long; only
    // the last piece may be shorter.
    LinkFrame frag = frame(3, ChannelKind::reliable, 7, piece);
    frag.fragment = true;
    frag.total = 130;  // pieces of 64, 64 and 2
    frag.index = 1;
    frag.piece_size = 64;
    // The first byte of a frame packs three fields: the channel in the low bits, the kind in 0x30
    // and the fragment mark in 0x40. So 0x27 is sequenced on channel 7, and 0x53 is a reliable
    // fragment on channel 3. Without `ack` the packet's flag byte is 0 and the ten bytes of the
    // block are absent.
    struct Case {
        const char* name;
        std::optional<LinkAck> ack;
        std::vector<LinkFrame> frames;
        std::vector<uint8_t> expected;
    };
    // Puts the 64 data bytes between a fragment's head and whatever frames follow it. `head` is
    // taken by value because it is grown and returned.
    auto with_piece = [](std::vector<uint8_t> head, const std::vector<uint8_t>& tail = {}) {
        head.insert(head.end(), piece.begin(), piece.end());
        head.insert(head.end(), tail.begin(), tail.end());
        return head;
    };
    const std::vector<Case> cases = {
        {"acknowledgements only", LinkAck{0x0A0B0C0D, 0x80000001, 0x1234}, {},
         {0x01, 0x04, 0x03, 0x02, 0x01,                                   // flags, number
          0x0D, 0x0C, 0x0B, 0x0A, 0x01, 0x00, 0x00, 0x80, 0x34, 0x12}},  // largest, bits, delay
        {"unreliable", std::nullopt, {frame(0, ChannelKind::unreliable, 0x11223344, DATA)},
         {0x00, 0x04, 0x03, 0x02, 0x01,                                      // no ack block
          0x00, 0x44, 0x33, 0x22, 0x11, 0x03, 0x00, 0xAA, 0xBB, 0xCC}},     // channel 0, seq, length, data
        {"reliable", LinkAck{5, 0, 0}, {frame(1, ChannelKind::reliable, 0x11223344, DATA)},
         {0x01, 0x04, 0x03, 0x02, 0x01, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0,
          0x11, 0x44, 0x33, 0x22, 0x11, 0x03, 0x00, 0xAA, 0xBB, 0xCC}},
        {"sequenced, empty", std::nullopt, {frame(7, ChannelKind::sequenced, 9, {})},
         {0x00, 0x04, 0x03, 0x02, 0x01, 0x27, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00}},
        {"a fragment", std::nullopt, {frag},
         with_piece({0x00, 0x04, 0x03, 0x02, 0x01,
                     0x53, 0x07, 0x00, 0x00, 0x00, 0x40, 0x00,         // fragment on channel 3, seq 7, 64 bytes
                     0x82, 0x00, 0x00, 0x00, 0x01, 0x00, 0x40, 0x00})},  // total 130, index 1, pieces of 64
        {"every kind in one packet", LinkAck{0x0A0B0C0D, 0x80000001, 0x1234},
         {frame(1, ChannelKind::reliable, 0x11223344, DATA), frag, frame(7, ChannelKind::sequenced, 9, {})},
         with_piece({0x01, 0x04, 0x03, 0x02, 0x01, 0x0D, 0x0C, 0x0B, 0x0A, 0x01, 0x00, 0x00, 0x80, 0x34, 0x12,
                     0x11, 0x44, 0x33, 0x22, 0x11, 0x03, 0x00, 0xAA, 0xBB, 0xCC,
                     0x53, 0x07, 0x00, 0x00, 0x00, 0x40, 0x00, 0x82, 0x00, 0x00, 0x00, 0x01, 0x00, 0x40, 0x00},
                    {0x27, 0x09, 0x00, 0x00, 0x00, 0x00, 0x00})},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        LinkHeader h;
        // Four different bytes, so that a swapped byte order would show.
        h.number = 0x01020304;
        h.ack = c.ack;
        const auto bytes = write(h, c.frames);
        EXPECT_EQ(bytes, c.expected);

        ASSERT_TRUE(link_packet_valid(bytes));
        // The header has to be read before the frames, since it decides whether an acknowledgement
        // block lies between them.
        LinkReader r(bytes);
        const auto back = r.header();
        ASSERT_TRUE(back);
        EXPECT_EQ(back->number, h.number);
        ASSERT_EQ(back->ack.has_value(), c.ack.has_value());
        if (c.ack) {
            EXPECT_EQ(back->ack->largest, c.ack->largest);
            EXPECT_EQ(back->ack->bits, c.ack->bits);
            EXPECT_EQ(back->ack->delay_ms, c.ack->delay_ms);
        }
        // Where each frame ends: a packet cut exactly there is a shorter valid one.
        std::vector<size_t> ends = {LINK_HEADER_SIZE + (c.ack ? LINK_ACK_SIZE : 0)};
        for (const LinkFrame& want : c.frames) {
            const auto got = r.next();
            ASSERT_TRUE(got);
            EXPECT_EQ(got->channel, want.channel);
            EXPECT_EQ(got->kind, want.kind);
            EXPECT_EQ(got->fragment, want.fragment);
            EXPECT_EQ(got->seq, want.seq);
            EXPECT_EQ(got->total, want.total);
            EXPECT_EQ(got->index, want.index);
            EXPECT_EQ(got->piece_size, want.piece_size);
            // This form of std::equal also compares lengths, so a read that is a prefix of the
            // wanted data fails.
            EXPECT_TRUE(std::equal(got->data.begin(), got->data.end(), want.data.begin(), want.data.end()));
            // A frame costs 7 bytes plus its data, and 8 more for a fragment. The packet with
            // every kind thus ends its parts at 15, 25, 104 and 111.
            ends.push_back(ends.back() + want.wire_size());
        }
        EXPECT_FALSE(r.next());
        // next() returns nothing both at the end and on a bad frame; malformed() tells the two
        // apart.
        EXPECT_FALSE(r.malformed());
        EXPECT_EQ(ends.back(), bytes.size());
        for (size_t n = 0; n < bytes.size(); ++n) {
            const bool boundary = std::find(ends.begin(), ends.end(), n) != ends.end();
            // The format carries no packet length or frame count, so a cut between whole frames
            // cannot be noticed and has to count as valid.
            EXPECT_EQ(link_packet_valid(std::span(bytes.data(), n)), boundary) << "cut at " << n;
            if (boundary) continue;
            LinkReader cut(std::span(bytes.data(), n));
            if (cut.header()) {
                // The loop only drives the reader up to the cut, where it records its failure; a
                // cut inside the header has already failed by then.
                while (cut.next()) {
                }
            }
            // A cut must be reported as truncated and not as some other fault, even when it falls
            // inside a fragment's own fields.
            EXPECT_EQ(cut.failure(), DecodeFailure::truncated) << "cut at " << n;
        }
    }
}

// Starts from a valid first piece of a 200-byte message, in pieces of 100, and spoils one thing at
// a time, so that each refusal has a single cause.
TEST(LinkWire, EveryMalformedShapeIsRefused) {
    LinkHeader h;
    h.number = 5;
    LinkFrame base;
    base.channel = 2;
    base.kind = ChannelKind::reliable;
    base.fragment = true;
    base.total = 200;
    base.index = 0;
    base.piece_size = 100;
    std::vector<uint8_t> hundred(100, 1), two(2, 1);
    base.data = hundred;
    const auto good = write(h, {base});
    ASSERT_TRUE(link_packet_valid(good));
    constexpr size_t F = LINK_HEADER_SIZE;  // where the frame starts
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    // For shapes the writer is not asked to produce: overwrites one byte of a finished packet. The
    // frame head in `good` is 0x52, so clearing 0x30 leaves 0x42, a fragment marked unreliable.
    auto patch = [&](size_t at, uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    // For fields that disagree with each other: encodes a changed frame afresh. The writer is
    // expected to accept these, so consistency is checked when a packet is validated, not when it
    // is written.
    auto with = [&](auto change) {
        LinkFrame f = base;
        change(f);
        return write(h, {f});
    };
    // The fragment rows turn on arithmetic. Index 2 would start at 200, the end of the message.
    // With a total of 150, piece 1 should hold 50 bytes but holds 100. With a total of 300 it is a
    // middle piece and needs 100 but holds 2. A total of 100 fits in one piece and needs no
    // fragment.
    const std::vector<Case> cases = {
        {"empty", {}},
        {"an unknown flag", patch(0, 0x02)},
        {"an ack flag without its block", {0x01, 5, 0, 0, 0}},
        {"a reserved bit of the frame head", patch(F, good[F] | 0x08)},
        {"the top bit of the frame head", patch(F, good[F] | 0x80)},
        {"kind 3", patch(F, (good[F] & ~0x30) | 0x30)},
        {"a fragment on an unreliable channel", patch(F, good[F] & ~0x30)},
        {"a fragment on a sequenced channel", patch(F, (good[F] & ~0x30) | 0x20)},
        {"a piece past the message", with([](LinkFrame& f) { f.index = 2; })},
        {"a last piece of the wrong size", with([](LinkFrame& f) { f.total = 150; f.index = 1; })},
        {"a middle piece shorter than the others", with([&](LinkFrame& f) { f.total = 300; f.data = two; f.index = 1; })},
        {"a message over 1 MiB", with([](LinkFrame& f) { f.total = LINK_MAX_MESSAGE + 1; })},
        {"pieces under 64 bytes", with([&](LinkFrame& f) { f.piece_size = 2; f.total = 4; f.data = two; })},
        {"a message of one piece", with([](LinkFrame& f) { f.total = 100; })},
        {"a frame longer than the packet", {good.begin(), good.end() - 1}},
    };
    for (const Case& c : cases) EXPECT_FALSE(link_packet_valid(c.bytes)) << c.name;
    // Cut anywhere inside the header or the frame: refused (a cut between
    // whole frames would be a shorter valid packet; this packet has one frame).
    for (size_t n = 0; n < good.size(); ++n) {
        if (n == LINK_HEADER_SIZE) continue;  // a header alone is a valid, empty packet
        EXPECT_FALSE(link_packet_valid(std::span(good.data(), n))) << n;
    }
    // The writer refuses a frame that does not fit, leaving the packet as it was.
    std::vector<uint8_t> small;
    // The limit leaves 10 bytes after the header, while the frame needs 15 plus 100 of data. The
    // size must still be the header's afterwards, so no part of a refused frame stays in the
    // packet.
    LinkWriter w(small, LINK_HEADER_SIZE + 10);
    ASSERT_TRUE(w.header(h));
    EXPECT_FALSE(w.frame(base));
    EXPECT_EQ(w.size(), LINK_HEADER_SIZE);
}

// Only the low 32 bits are known, and the result is the 64-bit value with those bits that lies
// closest to `expected`. For low 0 near 0xFFFFFFFF, the candidate 0x100000000 is 1 away and 0 is
// far off. An exact tie goes to the higher value, and near zero the higher one is also taken,
// because the closer candidate would be negative.
TEST(LinkWire, NumbersWidenToTheNearestValue) {
    struct Case {
        uint32_t low;
        uint64_t expected;
        uint64_t widened;
    };
    const Case cases[] = {
        {5, 3, 5},
        {3, 5, 3},                                   // a little behind
        {0, 0xFFFFFFFFull, 0x100000000ull},          // just past a wrap
        {0xFFFFFFFF, 0x100000001ull, 0xFFFFFFFFull}, // just before it
        {0x80000000, 0, 0x80000000ull},              // half way ahead: taken as ahead
        {0xFFFFFFFF, 0, 0xFFFFFFFFull},              // nothing below zero
        {7, 0x300000010ull, 0x300000007ull},
    };
    for (const Case& c : cases) EXPECT_EQ(widen32(c.low, c.expected), c.widened) << c.low << " near " << c.expected;
}

}  // namespace
}  // namespace quorvane
