// The relay: forwarding, the payload limit, the datagram, byte and server-wide
// buckets with the fan-out factor, and the requests it ignores.

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

// A lobby hosted by `host` with `joiners` more members; member i (0 = host)
// sends from members[i] with session 100 + i and holds slot i.
struct RelayRoom : ServerFixture {
    // Index equals slot, which open_room() checks for each joiner; the helpers below rely on it.
    std::vector<Endpoint> members;
    std::string code;

    // Works on the current server, so a test that changes settings calls make() first. Reports
    // failure by its return value, since gtest's ASSERT_* macros need a function returning void;
    // callers wrap it in ASSERT_TRUE.
    bool open_room(int joiners) {
        server->set_wall_clock([this] { return wall; });
        members.clear();
        members.push_back(ep(10, 0, 0, 1, 1000));
        HostRoom h;
        h.session = 100;
        h.game_version = 1;
        h.flags = RoomFlags::public_ | RoomFlags::open;
        h.max_players = 16;
        const auto state = host(members[0], h);
        if (!state || state->status != ReplyCode::ok) return false;
        code = state->room_code;
        for (int i = 1; i <= joiners; ++i) {
            members.push_back(ep(10, 0, 1, static_cast<uint8_t>(i), static_cast<uint16_t>(2000 + i)));
            JoinRoom j;
            j.session = 100 + static_cast<uint64_t>(i);
            j.game_version = 1;
            j.join_code = code;
            const auto reply = join(members.back(), j);
            // Insisting on slot i keeps members[i], session 100 + i and slot i in step.
            if (!reply || reply->result != ReplyCode::ok || reply->slot != i) return false;
        }
        return true;
    }

    // The host closes the lobby (the game starts) and then leaves it running.
    void host_leaves_running_game() {
        HostRoom h;
        h.session = 100;
        h.game_version = 1;
        // No RoomFlags::open this time: the same host and session update the existing room into a
        // running game, so that the leave that follows sets host_gone and does not end the room.
        h.flags = RoomFlags::public_;
        h.max_players = 16;
        host(members[0], h);
        send(members[0], encode_leave_room(100));
    }

    // Session 0 stands for the sender's own, 100 + from, so this helper cannot send a literal 0.
    std::vector<OutgoingDatagram> relay(size_t from, uint8_t to_slot, const std::vector<uint8_t>& payload,
                                        uint64_t session = 0) {
        return send(members[from], encode_relay_send(session ? session : 100 + from, to_slot, payload));
    }

    // How many of `count` relays sent at once are forwarded.
    int burst(size_t from, uint8_t to_slot, size_t payload_size, int count) {
        // The clock is not advanced between the sends, so the buckets get no refill and the result
        // is what they held at the start. A relay yields one outgoing datagram or none, so adding
        // up the sizes counts the forwarded ones.
        int forwarded = 0;
        for (int i = 0; i < count; ++i) {
            forwarded += static_cast<int>(relay(from, to_slot, std::vector<uint8_t>(payload_size, 0xAB)).size());
        }
        return forwarded;
    }

    const Member& member(size_t i) { return *server->find_member(members[i]).member; }
    const ServerCounters& counters() const { return server->counters(); }
};

TEST(Relay, ForwardsThePayloadUnchangedWithTheSendersSlot) {
    RelayRoom f;
    ASSERT_TRUE(f.open_room(2));
    std::vector<uint8_t> payload(256);
    // Counts down from 255 to 0, so all byte values pass through once and a reordered or altered
    // byte would show.
    for (size_t i = 0; i < payload.size(); ++i) payload[i] = static_cast<uint8_t>(255 - i);

    auto out = f.relay(1, 0, payload);
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, f.members[0]);
    RelayDeliver d = *decode_relay_deliver(out[0].bytes);
    EXPECT_EQ(d.from_slot, 1);
    EXPECT_EQ(std::vector<uint8_t>(d.payload.begin(), d.payload.end()), payload);

    out = f.relay(0, 2, {9});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, f.members[2]);
    d = *decode_relay_deliver(out[0].bytes);
    EXPECT_EQ(d.from_slot, 0);
    EXPECT_EQ(std::vector<uint8_t>(d.payload.begin(), d.payload.end()), std::vector<uint8_t>{9});

    EXPECT_EQ(f.counters().relay_packets, 2u);
    // Payload bytes only, 256 + 1; the per-datagram overhead is charged to the buckets but not
    // counted here.
    EXPECT_EQ(f.counters().relay_bytes, 257u);
    EXPECT_EQ(f.counters().relay_dropped, 0u);
}

TEST(Relay, AnEmptyPayloadCostsTheOverheadOnly) {
    RelayRoom f;
    ASSERT_TRUE(f.open_room(1));
    const auto out = f.relay(1, 0, {});
    ASSERT_EQ(out.size(), 1u);
    // The one byte after the header is the sender's slot.
    EXPECT_EQ(out[0].bytes.size(), HEADER_SIZE + 1);
    EXPECT_EQ(f.counters().relay_packets, 1u);
    EXPECT_EQ(f.counters().relay_bytes, 0u);
    // With one other member the burst is 96 x 1024 = 98 304 bytes, and the empty datagram takes 28
    // of them.
    EXPECT_DOUBLE_EQ(f.member(1).relay_bytes_bucket.tokens, 96.0 * 1024 - 28);
    EXPECT_DOUBLE_EQ(f.member(1).relay_packets_bucket.tokens, 119.0);
}

TEST(Relay, PayloadLimitIsInclusiveAndAnOversizeStillRefreshesTheSender) {
    RelayRoom f;
    f.settings.relay_max_packet = 512;
    f.make();
    ASSERT_TRUE(f.open_room(1));
    EXPECT_EQ(f.relay(1, 0, std::vector<uint8_t>(512)).size(), 1u);
    // Moves the clock on, so that last_seen_ms can equal now only if the refused datagram
    // refreshed it.
    f.advance(5000);
    EXPECT_TRUE(f.relay(1, 0, std::vector<uint8_t>(513)).empty());
    EXPECT_EQ(f.counters().relay_dropped, 1u);
    EXPECT_EQ(f.counters().relay_packets, 1u);
    EXPECT_EQ(f.counters().relay_bytes, 512u);
    EXPECT_EQ(f.member(1).last_seen_ms, f.now);
    // Refused before any bucket: the datagram bucket still holds its token.
    EXPECT_DOUBLE_EQ(f.member(1).relay_packets_bucket.tokens, 119.0);
}

TEST(Relay, DatagramBucketBurstScalesWithTheOtherMembers) {
    struct Case {
        int joiners;
        int forwarded;  // relay_packets_per_s 10 x F, F = members - 1
    };
    for (const Case c : {Case{1, 10}, Case{2, 20}, Case{3, 30}, Case{7, 70}}) {
        SCOPED_TRACE(c.joiners);
        RelayRoom f;
        f.settings.relay_packets_per_s = 10;
        f.make();
        ASSERT_TRUE(f.open_room(c.joiners));
        // With 3 joiners F is 3: the bucket starts with 10 x 3 = 30 tokens, so of 35 datagrams 30
        // pass and 5 are dropped.
        EXPECT_EQ(f.burst(1, 0, 10, c.forwarded + 5), c.forwarded);
        EXPECT_EQ(f.counters().relay_dropped, 5u);
        // 100 ms later the bucket has refilled F datagrams.
        f.advance(100);
        // A tenth of a second at 10 per second gives one token per other member, so with 7 joiners
        // 7 of these 70 pass.
        EXPECT_EQ(f.burst(1, 0, 10, c.forwarded), c.joiners);
    }
}

TEST(Relay, ADepartedHostStillCountsInTheFanOut) {
    RelayRoom f;
    f.settings.relay_packets_per_s = 10;
    f.make();
    ASSERT_TRUE(f.open_room(2));
    f.host_leaves_running_game();
    ASSERT_TRUE(f.server->rooms().at(f.code).host_gone);
    // Sent to slot 2 because a relay to the departed host in slot 0 would be ignored.
    EXPECT_EQ(f.burst(1, 2, 10, 25), 20);  // three entries: F = 2
}

TEST(Relay, ByteBucketAtDefaultSettings) {
    RelayRoom f;
    ASSERT_TRUE(f.open_room(1));
    // 98 304 bytes of burst at 1028 bytes (1000 + 28) per datagram: 95 fit.
    EXPECT_EQ(f.burst(1, 0, 1000, 96), 95);
    EXPECT_EQ(f.counters().relay_dropped, 1u);
    // 95 x 1000: again without the 28 bytes of overhead.
    EXPECT_EQ(f.counters().relay_bytes, 95000u);
    // The refused datagram's token from the datagram bucket stays spent.
    EXPECT_DOUBLE_EQ(f.member(1).relay_packets_bucket.tokens, 120.0 - 96);
    // One second refills 49 152 bytes: with the 644 left, 48 more fit.
    f.advance(1000);
    // 644 + 49 152 = 49 796 bytes hold 48 datagrams (49 344), not 49 (50 372). The datagram bucket
    // has also refilled by then and is not what refuses.
    EXPECT_EQ(f.burst(1, 0, 1000, 49), 48);
}

TEST(Relay, ByteBucketScalesWithTheOtherMembers) {
    RelayRoom f;
    ASSERT_TRUE(f.open_room(2));
    // The datagram bucket holds 2 x 120 = 240 tokens, more than the 200 sent, so the refusals come
    // from the byte bucket.
    EXPECT_EQ(f.burst(1, 2, 1000, 200), 191);  // 2 x 98 304 / 1028
}

TEST(Relay, AServerWideBucketSharedByAllSenders) {
    RelayRoom f;
    f.settings.relay_total_kbps = 1;  // 1024 bytes per second, 2048 of burst
    f.make();
    ASSERT_TRUE(f.open_room(2));
    // 128 bytes (100 + 28) per datagram: 16 fit the burst, whoever sends them.
    EXPECT_EQ(f.burst(1, 0, 100, 8), 8);
    EXPECT_EQ(f.burst(2, 1, 100, 8), 8);
    // Member 0 has not sent before and its own buckets are full, so only the shared bucket can
    // refuse these.
    EXPECT_EQ(f.burst(0, 2, 100, 4), 0);
    EXPECT_EQ(f.counters().relay_dropped, 4u);
    f.advance(1000);
    EXPECT_EQ(f.burst(0, 1, 100, 10), 8);
    // The member buckets granted before the server-wide one refused.
    EXPECT_DOUBLE_EQ(f.member(0).relay_packets_bucket.tokens, 120.0 * 2 - 10);
}

TEST(Relay, ZeroTotalMeansNoServerWideLimit) {
    RelayRoom f;
    f.settings.relay_total_kbps = 0;
    // The member limits are raised far above the load, 1000 x 16 412 bytes, so that none of them
    // refuses and only the server-wide setting is tested.
    f.settings.relay_kbps = 100000;
    f.settings.relay_burst_kb = 100000;
    f.settings.relay_packets_per_s = 100000;
    f.make();
    ASSERT_TRUE(f.open_room(1));
    EXPECT_EQ(f.burst(1, 0, 16384, 1000), 1000);
    // A negative token count marks a bucket that has not been used yet.
    EXPECT_LT(f.server->relay_total_bucket().tokens, 0.0);  // never consulted
}

// Ignored is less than dropped: no counter moves, the sender's last_seen_ms stays and no bucket is
// started. A refusal by size or rate, in contrast, counts as dropped and refreshes the sender.
TEST(Relay, RequestsThatAreIgnoredCountNothing) {
    struct Case {
        const char* name;
        size_t from;
        uint8_t to_slot;
        uint64_t session;  // 0: the sender's own
        bool host_gone;
    };
    const std::vector<Case> cases = {
        {"wrong session", 1, 0, 999, false},
        {"own slot", 1, 1, 0, false},
        {"missing slot", 1, 7, 0, false},
        {"departed host", 1, 0, 0, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        RelayRoom f;
        ASSERT_TRUE(f.open_room(2));
        if (c.host_gone) f.host_leaves_running_game();
        const uint64_t seen = f.member(c.from).last_seen_ms;
        // Without this step a wrongly refreshed last_seen_ms would equal the old one and go
        // unnoticed.
        f.advance(500);
        EXPECT_TRUE(f.relay(c.from, c.to_slot, {1, 2, 3}, c.session).empty());
        EXPECT_EQ(f.counters().relay_packets, 0u);
        EXPECT_EQ(f.counters().relay_dropped, 0u);
        EXPECT_EQ(f.member(c.from).last_seen_ms, seen);
        EXPECT_LT(f.member(c.from).relay_packets_bucket.tokens, 0.0);  // not started
        // The room's other slots still work.
        EXPECT_EQ(f.relay(1, 2, {4}).size(), 1u);
    }
}

TEST(Relay, OnlyTheMembersOwnEndpointIsTheMember) {
    RelayRoom f;
    ASSERT_TRUE(f.open_room(1));
    // Same address and the right session 101, but the port is one higher: a member is found by
    // address and port together.
    const Endpoint other_port{f.members[1].address, static_cast<uint16_t>(f.members[1].port + 1)};
    EXPECT_TRUE(f.send(other_port, encode_relay_send(101, 0, std::vector<uint8_t>{1})).empty());
    EXPECT_EQ(f.counters().relay_packets, 0u);
    EXPECT_EQ(f.counters().relay_dropped, 0u);
}

TEST(Relay, ATruncatedRelaySendIsDroppedUncounted) {
    RelayRoom f;
    ASSERT_TRUE(f.open_room(1));
    // With an empty payload the last byte is to_slot. Had there been a payload, cutting one byte
    // would only make a shorter valid message.
    std::vector<uint8_t> bytes = encode_relay_send(101, 0, {});
    bytes.pop_back();  // 14 bytes: no to_slot
    EXPECT_TRUE(f.send(f.members[1], bytes).empty());
    EXPECT_EQ(f.counters().relay_packets, 0u);
    EXPECT_EQ(f.counters().relay_dropped, 0u);
}

TEST(Relay, ALaterBucketsRefusalLeavesTheEarlierTokenSpent) {
    RelayRoom f;
    f.settings.relay_packets_per_s = 10;
    f.settings.relay_burst_kb = 1;  // 1024 bytes: a 1000-byte payload (1028) never fits
    f.make();
    ASSERT_TRUE(f.open_room(1));
    // Time passes so that the last_seen_ms check below can tell a refresh from the value set at
    // joining.
    f.advance(5000);
    EXPECT_EQ(f.burst(1, 0, 1000, 3), 0);
    EXPECT_EQ(f.member(1).last_seen_ms, f.now) << "a refusal by rate still shows the sender alive";
    // 10 tokens less 3: the datagram bucket is asked first and pays even though the byte bucket
    // then refuses. The byte bucket itself loses nothing by refusing and stays at 1024.
    EXPECT_DOUBLE_EQ(f.member(1).relay_packets_bucket.tokens, 7.0);
    EXPECT_DOUBLE_EQ(f.member(1).relay_bytes_bucket.tokens, 1024.0);
    EXPECT_EQ(f.counters().relay_dropped, 3u);
    // The datagram bucket is now short even for a small payload.
    EXPECT_EQ(f.burst(1, 0, 10, 10), 7);
}

}  // namespace
}  // namespace quorvane::testing
