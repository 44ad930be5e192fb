// The link's packet format: exact bytes both ways, and every malformed shape refused.
#include <gtest/gtest.h>

#include <vector>

#include "client/link_wire.hpp"

namespace quorvane::client {
namespace {

std::vector<uint8_t> write(const LinkHeader& h, const std::vector<LinkFrame>& frames) {
    std::vector<uint8_t> buf(2000);
    LinkWriter w(buf);
    EXPECT_TRUE(w.header(h));
    for (const LinkFrame& f : frames) EXPECT_TRUE(w.frame(f));
    buf.resize(w.size());
    return buf;
}

const std::vector<uint8_t> DATA = {0xAA, 0xBB, 0xCC};

TEST(LinkWire, APacketHasItsExactBytesAndReadsBack) {
    LinkHeader h;
    h.number = 0x01020304;
    h.ack = LinkAck{0x0A0B0C0D, 0x80000001, 0x1234};
    LinkFrame msg;
    msg.channel = 1;
    msg.kind = ChannelKind::reliable;
    msg.seq = 0x11223344;
    msg.data = DATA;
    std::vector<uint8_t> piece(64, 0x5A);
    LinkFrame frag;
    frag.channel = 3;
    frag.kind = ChannelKind::reliable;
    frag.fragment = true;
    frag.seq = 7;
    frag.total = 130;  // pieces of 64, 64 and 2
    frag.index = 1;
    frag.piece_size = 64;
    frag.data = piece;
    const auto bytes = write(h, {msg, frag});
    std::vector<uint8_t> expected = {
        0x01, 0x04, 0x03, 0x02, 0x01,                          // flags, number
        0x0D, 0x0C, 0x0B, 0x0A, 0x01, 0x00, 0x00, 0x80, 0x34, 0x12,  // ack block
        0x11, 0x44, 0x33, 0x22, 0x11, 0x03, 0x00, 0xAA, 0xBB, 0xCC,  // reliable message on channel 1
        0x53, 0x07, 0x00, 0x00, 0x00, 0x40, 0x00,              // fragment on channel 3, seq 7, 64 bytes
        0x82, 0x00, 0x00, 0x00, 0x01, 0x00, 0x40, 0x00,        // total 130, index 1, pieces of 64
    };
    expected.resize(expected.size() + piece.size(), 0x5A);
    EXPECT_EQ(bytes, expected);

    ASSERT_TRUE(link_packet_valid(bytes));
    LinkReader r(bytes);
    LinkHeader back;
    ASSERT_TRUE(r.header(back));
    EXPECT_EQ(back.number, h.number);
    ASSERT_TRUE(back.ack);
    EXPECT_EQ(back.ack->bits, 0x80000001u);
    EXPECT_EQ(back.ack->delay_ms, 0x1234);
    auto f1 = r.next();
    ASSERT_TRUE(f1);
    EXPECT_EQ(f1->seq, 0x11223344u);
    EXPECT_EQ(std::vector<uint8_t>(f1->data.begin(), f1->data.end()), DATA);
    auto f2 = r.next();
    ASSERT_TRUE(f2);
    EXPECT_TRUE(f2->fragment);
    EXPECT_EQ(f2->total, 130u);
    EXPECT_EQ(f2->index, 1);
    EXPECT_FALSE(r.next());
    EXPECT_FALSE(r.malformed());
}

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
    auto patch = [&](size_t at, uint8_t v) {
        auto b = good;
        b[at] = v;
        return b;
    };
    auto with = [&](auto change) {
        LinkFrame f = base;
        change(f);
        return write(h, {f});
    };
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
    std::vector<uint8_t> small(LINK_HEADER_SIZE + 10);
    LinkWriter w(small);
    ASSERT_TRUE(w.header(h));
    EXPECT_FALSE(w.frame(base));
    EXPECT_EQ(w.size(), LINK_HEADER_SIZE);
}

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
}  // namespace quorvane::client
