// The bounds between the state machine and the game (events, datagrams to
// send, received messages), what the client counts, and the one door of its phase.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <vector>

#include "client_fixture.hpp"
#include "link_fixture.hpp"
#include "quorvane_client.h"

namespace quorvane::testing {
namespace {

using client::EventType;
using client::Phase;
using client::Role;
using client::Stay;

// A member of a room with the host and `others` more players, every path
// still being punched (so game data goes through the relay, whose budget is
// made large enough not to matter here).
struct RoomFixture : ClientFixture {
    explicit RoomFixture(int others, uint32_t events = 1024, uint32_t send_bytes = 1u << 16,
                         uint32_t receive_bytes = 1u << 16) {
        config.event_queue = events;
        config.send_queue_bytes = send_bytes;
        config.receive_queue_bytes = receive_bytes;
        config.relay.kbps = config.relay.burst_kb = config.relay.packets_per_s = 1u << 20;
        reset();
        c->join("ABCDEF", 0, now);
        auto reply = accepted(1);
        for (int i = 0; i < others; ++i) {
            reply.members.push_back(MemberEntry{static_cast<uint8_t>(2 + i), Endpoint{0xCB007120u + i, 40000}, {}});
        }
        from_server(encode_join_reply(reply));
        joined_out = sent();
    }
    std::vector<client::Outgoing> joined_out;
    std::map<uint8_t, std::unique_ptr<PeerDouble>> doubles;
    // Keys agreed with the player of `slot`.
    PeerDouble& secure(uint8_t slot) {
        auto& d = doubles[slot];
        d = std::make_unique<PeerDouble>(slot, 1, "", ROOM_ID, static_cast<uint8_t>(20 + slot));
        agree_keys(*this, *d, joined_out);
        return *d;
    }
    // A datagram of game data, sealed by that player: a new link packet with one message.
    std::vector<uint8_t> data_from(uint8_t slot, size_t size) {
        return doubles.at(slot)->sealed(SealedKind::data, link_packet(++packets, std::vector<uint8_t>(size, 0x42)));
    }
    uint32_t packets = 0;
};

TEST(ClientQueues, EventsPastTheQueueAreDroppedCountedAndReportedInOneOverflowEvent) {
    // Joining a room of 14 others gives 1 JOINED and 14 PLAYER_JOINED events.
    RoomFixture f(13, 8);
    ASSERT_EQ(f.c->events.size(), 8u);
    const auto events = f.events();
    EXPECT_EQ(events[0].type, EventType::joined) << "the oldest events are kept";
    EXPECT_EQ(events[7].type, EventType::overflow);
    EXPECT_EQ(events[7].count, 15u - 7u);
    EXPECT_EQ(f.c->events.dropped(), 15u - 7u);
    // Once the game has read them, events flow again, and a later overflow is its own.
    f.c->leave(f.now);
    const auto after = f.events();
    ASSERT_EQ(after.size(), 8u);
    EXPECT_EQ(after[0].type, EventType::player_left);
    EXPECT_EQ(after[7].type, EventType::overflow);
    EXPECT_EQ(after[7].count, 15u - 7u) << "14 PLAYER_LEFT and LEFT, 7 kept";
}

TEST(ClientQueues, ASendQueueThatIsFullSaysSoAndFreesAsDatagramsGoOut) {
    RoomFixture f(1);  // host (slot 0) and slot 2
    f.secure(0);
    f.secure(2);
    f.sent();
    const std::vector<uint8_t> message(1000, 7);
    int accepted = 0;
    int result = QVC_OK;
    // Nobody acknowledges: the link's window fills, then its queue.
    while ((result = f.c->send(0, 1, message, f.now)) == QVC_OK) ++accepted;
    EXPECT_EQ(result, QVC_ERR_QUEUE_FULL);
    EXPECT_GT(accepted, 50);
    EXPECT_LE(f.c->link_figures(0)->link.bytes_queued, f.config.send_queue_bytes);
    // Everyone or nobody: slot 0's queue is full, so slot 2 gets nothing either.
    const size_t waiting = f.c->outgoing.size();
    EXPECT_EQ(f.c->send(client::ALL_SLOTS, 1, message, f.now), QVC_ERR_QUEUE_FULL);
    EXPECT_EQ(f.c->outgoing.size(), waiting);
    EXPECT_EQ(f.c->link_figures(2)->link.bytes_queued, 0u);
    EXPECT_EQ(f.c->send(2, 1, message, f.now), QVC_OK) << "each peer has a queue of its own";
}

TEST(ClientQueues, ReceivedMessagesPastTheQueueAreDroppedAndCounted) {
    RoomFixture f(0);
    f.secure(0);
    size_t kept = 0;
    for (int i = 0; i < 200; ++i) {
        f.c->receive(SERVER, encode_relay_deliver(0, f.data_from(0, 1000)), f.now);
        if (f.c->game_data.size() > kept) kept = f.c->game_data.size();
    }
    EXPECT_EQ(kept, f.config.receive_queue_bytes / (1000 + client::MessageQueue::ENTRY_COST));
    EXPECT_LE(f.c->game_data.bytes(), f.config.receive_queue_bytes);
    EXPECT_EQ(f.c->game_data.dropped(), 200u - kept);
    // Empty messages cost their place too, so a flood of them is bounded as well.
    RoomFixture g(0);
    g.secure(0);
    for (int i = 0; i < 5000; ++i) g.c->receive(SERVER, encode_relay_deliver(0, g.data_from(0, 0)), g.now);
    EXPECT_EQ(g.c->game_data.size(), g.config.receive_queue_bytes / client::MessageQueue::ENTRY_COST);
}

TEST(ClientQueues, MalformedDatagramsAndStrangersAreCountedApart) {
    RoomFixture f(0);
    f.secure(0);
    const std::vector<uint8_t> junk = {1, 2, 3};
    f.c->receive(SERVER, junk, f.now);                                  // not a message at all
    auto cut = encode_join_reply(ClientFixture::accepted());
    cut.resize(cut.size() - 2);
    f.c->receive(SERVER, cut, f.now);                                   // cut short
    f.c->receive(HOST_PUBLIC, junk, f.now);                             // a peer's endpoint, no peer message
    f.c->receive(STRANGER, junk, f.now);                                // nobody we know
    PeerDouble forger(0, 1, "", ROOM_ID, 99);                            // the host's slot, another key
    forger.session.set_peer_key(forger.keys, forger.keys.public_key());
    f.c->receive(STRANGER, forger.sealed(SealedKind::data, junk), f.now);  // sealed, but not by the host
    PeerDouble nobody(6, 1, "", ROOM_ID, 98);
    nobody.session.set_peer_key(nobody.keys, nobody.keys.public_key());
    f.c->receive(STRANGER, nobody.sealed(SealedKind::data, junk), f.now);  // a slot that is not in the room
    f.c->receive(HOST_PUBLIC, f.data_from(0, 4), f.now);                // the real thing
    EXPECT_EQ(f.c->malformed(), 3u);
    EXPECT_EQ(f.c->from_strangers(), 2u);
    ASSERT_EQ(f.c->game_data.size(), 1u);
    const auto figures = f.c->link_figures(0);
    ASSERT_TRUE(figures);
    // (A forgery whose counter the host already used counts as a repeat.)
    EXPECT_EQ(figures->dropped_unauthenticated + figures->dropped_replayed, 1u);
    EXPECT_GE(figures->datagrams_received, 2u) << "the hello, the confirmation and the data";
    EXPECT_GT(figures->datagrams_sent, 0u) << "the hello and the confirmation";
}

// Every change of phase passes the one door: the trace is an unbroken chain
// that ends where the client stands, through every phase of a host that lost
// its endpoint and took its place back.
TEST(ClientPhase, EveryChangePassesTheOneDoor) {
    ClientFixture f;
    struct Step { Phase from, to; std::string why; };
    std::vector<Step> trace;
    f.c->set_trace([&](const Phase& from, const Phase& to, const char* why) { trace.push_back({from, to, why}); });
    const auto check_chain = [&] {
        for (size_t i = 1; i < trace.size(); ++i) {
            EXPECT_EQ(trace[i].from, trace[i - 1].to) << "a change bypassed the door before: " << trace[i].why;
        }
        ASSERT_FALSE(trace.empty());
        EXPECT_EQ(trace.back().to, f.c->phase());
    };
    f.c->host(client::RoomSettings{}, f.now);
    RoomState state;
    state.room_code = "ABCDEF";
    state.room_id = ROOM_ID;
    state.host_endpoint = HOST_PUBLIC;
    f.from_server(encode_room_state(state));
    EXPECT_EQ(f.c->phase(), (Phase{Role::host, Stay::quiet, false}));
    // Silence, then the keep-alive: the endpoint check, refused, then the move, repeated unanswered.
    f.at(f.now + f.config.server_keepalive_ms);
    EXPECT_EQ(f.c->phase().stay, Stay::testing);
    JoinReply refusal;
    refusal.result = ReplyCode::room_not_found;
    f.from_server(encode_join_reply(refusal));
    EXPECT_EQ(f.c->phase().stay, Stay::moving);
    f.events();
    for (int i = 0; i < 40; ++i) f.at(f.now + 100);
    EXPECT_TRUE(f.c->phase().silent);
    // The server answers the move.
    state.host_endpoint = Endpoint{HOST_PUBLIC.address, 41000};
    f.from_server(encode_room_state(state));
    EXPECT_EQ(f.c->phase(), (Phase{Role::host, Stay::quiet, false}));
    int silent = 0, back = 0;
    for (const auto& e : f.events()) {
        silent += e.type == EventType::server_silent;
        back += e.type == EventType::server_back;
    }
    EXPECT_EQ(silent, 1);
    EXPECT_EQ(back, 1);
    f.c->leave(f.now);
    EXPECT_EQ(f.c->phase(), Phase{});
    check_chain();
    std::vector<Stay> stays;
    for (const auto& s : trace) {
        if (stays.empty() || stays.back() != s.to.stay) stays.push_back(s.to.stay);
    }
    EXPECT_EQ(stays, (std::vector<Stay>{Stay::asking, Stay::quiet, Stay::testing, Stay::moving, Stay::quiet}));
}

}  // namespace
}  // namespace quorvane::testing
