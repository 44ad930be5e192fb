// The seal between two players: keys per pair and direction, bound to the
// room, the slots and the password; forgeries, repeats and old datagrams dropped.
#include <gtest/gtest.h>

#include <numeric>
#include <string>

#include "client/peer_session.hpp"
#include "protocol/peer_wire.hpp"

namespace quorvane::client {
namespace {

constexpr uint64_t ROOM = 0x1122334455667788ull;

std::array<uint8_t, KEY_SEED_SIZE> seed(uint8_t v) {
    std::array<uint8_t, KEY_SEED_SIZE> s{};
    s.fill(v);
    return s;
}

std::vector<uint8_t> bytes(size_t n, uint8_t start = 0) {
    std::vector<uint8_t> v(n);
    std::iota(v.begin(), v.end(), start);
    return v;
}

// Two players, host (slot 0) and a member (slot 3), keyed to each other.
struct Pair {
    RoomKeys host_keys{seed(1)};
    RoomKeys member_keys{seed(2)};
    PeerSession host{ROOM, 0, 3, "pw"};
    PeerSession member{ROOM, 3, 0, "pw"};
    std::vector<uint8_t> buffer = std::vector<uint8_t>(70000);

    Pair() {
        EXPECT_TRUE(host.set_peer_key(host_keys, member_keys.public_key()));
        EXPECT_TRUE(member.set_peer_key(member_keys, host_keys.public_key()));
    }
    std::optional<Opened> to_member(std::span<const uint8_t> datagram) { return member.open(datagram, buffer); }
};

TEST(PeerSeal, OpensWhatThePeerSealedEveryKindAndSize) {
    struct Case {
        SealedKind kind;
        size_t size;
    };
    const Case cases[] = {{SealedKind::data, 0},      {SealedKind::data, 1},          {SealedKind::data, 100},
                          {SealedKind::data, 1168},   {SealedKind::data, 65000},      {SealedKind::probe, 10},
                          {SealedKind::answer, 10},   {SealedKind::keepalive, 0},     {SealedKind::goodbye, 0}};
    Pair p;
    for (const Case& c : cases) {
        const auto body = bytes(c.size, static_cast<uint8_t>(c.size));
        const auto sealed = p.host.seal(c.kind, body);
        ASSERT_EQ(sealed.size(), c.size + SEAL_OVERHEAD);
        // The body is not readable in the datagram.
        if (c.size >= 16) {
            EXPECT_EQ(std::search(sealed.begin(), sealed.end(), body.begin(), body.begin() + 16), sealed.end());
        }
        const auto opened = p.to_member(sealed);
        ASSERT_TRUE(opened) << c.size;
        EXPECT_EQ(opened->kind, c.kind);
        EXPECT_EQ(std::vector<uint8_t>(opened->body.begin(), opened->body.end()), body);
    }
    EXPECT_TRUE(p.member.confirmed());
    EXPECT_FALSE(p.host.confirmed());
    EXPECT_EQ(p.member.dropped_unauthenticated() + p.member.dropped_replayed(), 0u);
}

TEST(PeerSeal, EveryAlteredByteAndEveryTruncationIsDroppedAndTheOriginalStillOpens) {
    Pair p;
    const auto sealed = p.host.seal(SealedKind::data, bytes(40));
    uint64_t drops = 0;
    for (size_t i = 0; i < sealed.size(); ++i) {
        for (uint8_t flip : {uint8_t{0x01}, uint8_t{0x80}, uint8_t{0xFF}}) {
            auto altered = sealed;
            altered[i] ^= flip;
            EXPECT_FALSE(p.to_member(altered)) << "byte " << i;
            ++drops;
        }
    }
    for (size_t n = 0; n < sealed.size(); ++n) {
        EXPECT_FALSE(p.to_member(std::span(sealed).first(n))) << n;
        ++drops;
    }
    auto longer = sealed;
    longer.push_back(0);
    EXPECT_FALSE(p.to_member(longer));
    ++drops;
    // Forgeries moved nothing: the genuine datagram opens, once.
    EXPECT_EQ(p.member.dropped_unauthenticated() + p.member.dropped_replayed(), drops);
    EXPECT_TRUE(p.to_member(sealed));
    EXPECT_FALSE(p.to_member(sealed));
    EXPECT_EQ(p.member.dropped_replayed(), 1u);
}

TEST(PeerSeal, RepeatsAndDatagramsTooFarBehindAreDroppedReorderedOnesAreNot) {
    Pair p;
    std::vector<std::vector<uint8_t>> sent;
    for (int i = 0; i < 1100; ++i) sent.push_back(p.host.seal(SealedKind::data, bytes(8, uint8_t(i))));
    // Out of order within the window: 5, 2, 4, 3, then 2 and 5 again.
    for (int i : {5, 2, 4, 3}) EXPECT_TRUE(p.to_member(sent[i])) << i;
    for (int i : {2, 5}) EXPECT_FALSE(p.to_member(sent[i])) << i;
    EXPECT_EQ(p.member.dropped_replayed(), 2u);
    // Counter 1029 puts 5 and below more than the window behind; 6 is the oldest still taken.
    EXPECT_TRUE(p.to_member(sent[1029]));
    EXPECT_FALSE(p.to_member(sent[0]));
    EXPECT_FALSE(p.to_member(sent[5]));
    EXPECT_TRUE(p.to_member(sent[6]));
    EXPECT_TRUE(p.to_member(sent[1028]));
    EXPECT_FALSE(p.to_member(sent[1029]));
    EXPECT_EQ(p.member.dropped_replayed(), 5u);
    EXPECT_EQ(p.member.dropped_unauthenticated(), 0u);
}

TEST(PeerReplayWindow, AJumpPastTheWindowForgetsEverythingBelowIt) {
    ReplayWindow w;
    EXPECT_EQ(w.check(0), ReplayWindow::Verdict::fresh);
    w.accept(0);
    w.accept(7);
    EXPECT_EQ(w.check(7), ReplayWindow::Verdict::repeated);
    w.accept(7 + 5000);
    EXPECT_EQ(w.check(7), ReplayWindow::Verdict::too_old);
    // The bits of the old counters were cleared, not carried over to new ones.
    EXPECT_EQ(w.check(5007 - 1), ReplayWindow::Verdict::fresh);
    EXPECT_EQ(w.check(5007 - 1023), ReplayWindow::Verdict::fresh);
    EXPECT_EQ(w.check(5007 - 1024), ReplayWindow::Verdict::too_old);
    w.accept(5008);
    EXPECT_EQ(w.check(5007), ReplayWindow::Verdict::repeated);
}

// Keys bound to the room, the pair, the direction and the password: a
// datagram sealed under any other context does not open.
TEST(PeerSeal, KeysAreBoundToRoomSlotsDirectionAndPassword) {
    RoomKeys a_keys(seed(1)), b_keys(seed(2)), c_keys(seed(3));
    struct Case {
        const char* name;
        uint64_t room;
        uint8_t from, to;
        const char* password;
        const RoomKeys* peer;  // the key the sender took for the receiver
    };
    const Case cases[] = {
        {"same context", ROOM, 0, 3, "pw", &b_keys},     {"other room", ROOM + 1, 0, 3, "pw", &b_keys},
        {"other password", ROOM, 0, 3, "pW", &b_keys},   {"no password", ROOM, 0, 3, "", &b_keys},
        {"other sender slot", ROOM, 1, 3, "pw", &b_keys}, {"a third player's key", ROOM, 0, 3, "pw", &c_keys},
    };
    for (const Case& c : cases) {
        PeerSession sender(c.room, c.from, c.to, c.password);
        ASSERT_TRUE(sender.set_peer_key(a_keys, c.peer->public_key()));
        // The receiver (slot 3) expects slot 0 of ROOM with "pw"; the header's
        // slots are rewritten where they differ, as a forger would.
        PeerSession receiver(ROOM, 3, 0, "pw");
        ASSERT_TRUE(receiver.set_peer_key(b_keys, a_keys.public_key()));
        auto d = sender.seal(SealedKind::data, bytes(20));
        d[5] = 0;
        std::vector<uint8_t> out(d.size());
        EXPECT_EQ(receiver.open(d, out).has_value(), std::string(c.name) == "same context") << c.name;
    }
    // One direction's datagram never passes for the other's.
    Pair p;
    const auto from_host = p.host.seal(SealedKind::data, bytes(20));
    auto reflected = from_host;
    std::swap(reflected[5], reflected[6]);
    EXPECT_FALSE(p.host.open(reflected, p.buffer));
    EXPECT_EQ(p.host.dropped_unauthenticated(), 1u);
}

TEST(PeerSession, TheFirstKeyStaysAndUnusableKeysAreRefused) {
    RoomKeys mine(seed(1)), theirs(seed(2)), other(seed(3));
    PeerSession s(ROOM, 1, 2, "");
    std::vector<uint8_t> out(100);
    EXPECT_EQ(s.seal(SealedKind::keepalive, {}, out), 0u) << "no keys, nothing sealed";
    const std::array<uint8_t, PEER_KEY_SIZE> zero{};
    EXPECT_FALSE(s.set_peer_key(mine, zero));
    EXPECT_FALSE(s.has_keys());
    EXPECT_TRUE(s.set_peer_key(mine, theirs.public_key()));
    EXPECT_TRUE(s.set_peer_key(mine, theirs.public_key())) << "the same key again is fine";
    EXPECT_FALSE(s.set_peer_key(mine, other.public_key()));
    EXPECT_EQ(s.peer_key(), theirs.public_key());
    EXPECT_EQ(s.seal(SealedKind::data, bytes(60), std::span(out).first(60 + SEAL_OVERHEAD - 1)), 0u);
    EXPECT_EQ(s.seal(SealedKind::data, bytes(60), out), 60 + SEAL_OVERHEAD);
}

TEST(PeerSession, AuthenticatedButMalformedBodiesAreCountedNotReturned) {
    // A probe with a short body can only come from a peer that holds the key;
    // it is still refused. Sealed by hand through the data kind's bytes.
    Pair p;
    auto good = p.host.seal(SealedKind::probe, encode_probe_body({7, Endpoint{1, 2}}));
    ASSERT_TRUE(p.to_member(good));
    for (size_t size : {size_t{0}, size_t{9}, size_t{11}}) {
        EXPECT_FALSE(p.to_member(p.host.seal(SealedKind::probe, bytes(size)))) << size;
    }
    EXPECT_FALSE(p.to_member(p.host.seal(SealedKind::goodbye, bytes(1))));
    EXPECT_FALSE(p.to_member(p.host.seal(static_cast<SealedKind>(9), {})));
    EXPECT_EQ(p.member.malformed(), 5u);
    EXPECT_EQ(p.member.dropped_unauthenticated(), 0u);
}

TEST(SealedWire, HelloBytesAndStrictForms) {
    PeerHello h;
    h.from_slot = 2;
    h.to_slot = 0;
    h.room_id = 0x0102030405060708ull;
    for (size_t i = 0; i < PEER_KEY_SIZE; ++i) h.public_key[i] = static_cast<uint8_t>(0xA0 + i);
    const auto b = encode_hello(h);
    const uint8_t head[] = {0x71, 0x76, 0x70, 0x68, 5, 2, 0, 8, 7, 6, 5, 4, 3, 2, 1, 0xA0, 0xA1};
    EXPECT_TRUE(std::equal(std::begin(head), std::end(head), b.begin()));
    const auto d = decode_hello(b);
    ASSERT_TRUE(d);
    EXPECT_EQ(d->room_id, h.room_id);
    EXPECT_EQ(d->public_key, h.public_key);

    std::vector<uint8_t> v(b.begin(), b.end());
    struct Case {
        const char* name;
        std::vector<uint8_t> bytes;
    };
    auto with = [&](size_t i, uint8_t value) { auto c = v; c[i] = value; return c; };
    auto longer = v;
    longer.push_back(0);
    const Case bad[] = {{"short", {v.begin(), v.end() - 1}}, {"long", longer}, {"magic", with(0, 'Q')},
                        {"unknown form", with(4, 4)},          {"same slots", with(6, 2)}};
    for (const Case& c : bad) EXPECT_FALSE(decode_hello(c.bytes)) << c.name;

    const auto probe = encode_probe_body({0xDDCCBBAA, Endpoint{0xC0A8010A, 40000}});
    const uint8_t probe_bytes[] = {0xAA, 0xBB, 0xCC, 0xDD, 0x0A, 0x01, 0xA8, 0xC0, 0x40, 0x9C};
    EXPECT_TRUE(std::equal(std::begin(probe_bytes), std::end(probe_bytes), probe.begin()));
    // A sealed datagram needs room for its header, its kind and its tag.
    std::vector<uint8_t> sealed(SEAL_OVERHEAD, 0);
    std::copy(std::begin(PEER_MAGIC), std::end(PEER_MAGIC), sealed.begin());
    sealed[4] = 6;
    sealed[5] = 1;
    EXPECT_EQ(peek_peer(sealed), PeerForm::sealed);
    sealed.pop_back();
    EXPECT_FALSE(peek_peer(sealed));
}

}  // namespace
}  // namespace quorvane::client
