// Punch-through, the direct path's keep-alive, and the relay fallback.
#include <gtest/gtest.h>

#include <string>

#include "client_fixture.hpp"
#include "quorvane_client.h"

namespace quorvane::testing {
namespace {

using client::EventType;
using client::Path;

std::vector<const client::Outgoing*> probes_to(const std::vector<client::Outgoing>& out, const Endpoint& to) {
    std::vector<const client::Outgoing*> found;
    for (const auto& d : out) {
        const auto m = decode_peer(d.bytes);
        if (d.to == to && m && m->kind == PeerKind::Probe) found.push_back(&d);
    }
    return found;
}

struct Punched : ClientFixture {
    uint32_t token = 0;
    Punched() {
        join_room();
        const auto out = sent();
        token = *probe_token(out, HOST_PUBLIC);
        events();
    }
    void answer(const Endpoint& from) { c->receive(from, peer(PeerKind::Answer, 0, 1, token), now); }
};

TEST(ClientPunch, PrimersFirstThenProbesToThePublicAndEveryPrivateEndpoint) {
    ClientFixture f;
    f.c->join("ABCDEF", 0, f.now);
    f.sent();
    auto reply = ClientFixture::accepted();
    reply.host_private_endpoints = {HOST_PRIVATE, Endpoint{0x0A000002, 5000}};
    f.from_server(encode_join_reply(reply));
    auto out = f.sent();
    // At once: a primer with a small TTL to the public endpoint, probes to the private ones.
    auto pub = probes_to(out, HOST_PUBLIC);
    ASSERT_EQ(pub.size(), 1u);
    EXPECT_EQ(pub[0]->ttl, client::PRIMER_TTL);
    EXPECT_EQ(probes_to(out, HOST_PRIVATE).size(), 1u);
    EXPECT_EQ(probes_to(out, Endpoint{0x0A000002, 5000}).size(), 1u);
    // Full probes to all of them after the guard time, then every probe interval.
    f.at(f.now + client::PUNCH_GUARD_MS - 1);
    EXPECT_TRUE(f.sent().empty());
    for (int round = 0; round < 3; ++round) {
        f.at(f.now + (round == 0 ? 1 : client::PROBE_INTERVAL_MS));
        out = f.sent();
        pub = probes_to(out, HOST_PUBLIC);
        ASSERT_EQ(pub.size(), 1u) << round;
        EXPECT_EQ(pub[0]->ttl, 0);
        EXPECT_EQ(probes_to(out, HOST_PRIVATE).size(), 1u);
    }
    // Every probe carries the nonce of this room and direction.
    const auto m = decode_peer(pub[0]->bytes);
    EXPECT_EQ(m->nonce, peer_nonce(ROOM_ID, 1, 0));
    EXPECT_EQ(m->from_slot, 1);
    EXPECT_EQ(m->to_slot, 0);
}

TEST(ClientPunch, TheFirstEndpointToAnswerBecomesThePath) {
    Punched f;
    f.answer(HOST_PRIVATE);
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::path);
    EXPECT_EQ(events[0].path, Path::direct);
    EXPECT_EQ(events[0].endpoint, HOST_PRIVATE);
    f.answer(HOST_PUBLIC);  // a later answer changes nothing
    EXPECT_TRUE(f.events().empty());
    Endpoint e;
    EXPECT_EQ(f.c->path_to(0, &e), Path::direct);
    EXPECT_EQ(e, HOST_PRIVATE);
    // Game data now goes straight there, and comes back from there.
    const uint8_t data[] = {1, 2, 3};
    EXPECT_EQ(f.c->send(0, 0, data, f.now), 0);
    const auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, HOST_PRIVATE);
    std::vector<uint8_t> back;
    encode_peer_header(back, PeerKind::Data, 0, 1, peer_nonce(ROOM_ID, 0, 1));
    back.push_back(9);
    f.c->receive(HOST_PRIVATE, back, f.now);
    ASSERT_EQ(f.c->game_data.size(), 1u);
    EXPECT_EQ(f.c->game_data[0].path, Path::direct);
    EXPECT_EQ(f.c->game_data[0].payload, std::vector<uint8_t>{9});
}

TEST(ClientPunch, OnlyTheRightNonceFromAnIntroducedEndpointIsAnsweredOrAccepted) {
    struct Case { const char* name; Endpoint from; uint8_t from_slot; uint64_t room_id; uint32_t token; bool answered; };
    const Case cases[] = {
        {"introduced public endpoint", HOST_PUBLIC, 0, ROOM_ID, 5, true},
        {"introduced private endpoint", HOST_PRIVATE, 0, ROOM_ID, 5, true},
        {"endpoint never introduced", STRANGER, 0, ROOM_ID, 5, false},
        {"nonce of another room", HOST_PUBLIC, 0, ROOM_ID + 1, 5, false},
        {"slot that is not in the room", HOST_PUBLIC, 4, ROOM_ID, 5, false},
    };
    for (const Case& k : cases) {
        Punched f;
        f.c->receive(k.from, f.peer(PeerKind::Probe, k.from_slot, 1, k.token, k.room_id), f.now);
        const auto out = f.sent();
        bool answered = false;
        for (const auto& d : out) {
            const auto m = decode_peer(d.bytes);
            if (m && m->kind == PeerKind::Answer) {
                answered = true;
                EXPECT_EQ(d.to, k.from);
                EXPECT_EQ(m->token, k.token);
                EXPECT_EQ(m->nonce, peer_nonce(ROOM_ID, 1, 0));
            }
        }
        EXPECT_EQ(answered, k.answered) << k.name;
        // An answer with the wrong token, or from a stranger, makes no path.
        f.c->receive(HOST_PUBLIC, f.peer(PeerKind::Answer, 0, 1, f.token + 1), f.now);
        f.c->receive(STRANGER, f.peer(PeerKind::Answer, 0, 1, f.token), f.now);
        EXPECT_EQ(f.c->path_to(0), Path::none) << k.name;
    }
}

TEST(ClientPunch, NoTwoWayAnswerInTimeMeansTheRelayCarriesTheGame) {
    Punched f;
    const uint64_t joined = f.now;
    // Until the punch window ends game data already goes through the relay.
    const uint8_t data[] = {7, 7};
    ASSERT_EQ(f.c->send(0, 0, data, f.now), 0);
    auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0].to, SERVER);
    const RelaySend relay = *decode_relay_send(out[0].bytes);
    EXPECT_EQ(relay.session, f.c->session());
    EXPECT_EQ(relay.to_slot, 0);
    const auto inner = decode_peer(relay.payload);
    ASSERT_TRUE(inner);
    EXPECT_EQ(inner->kind, PeerKind::Data);
    EXPECT_EQ(std::vector<uint8_t>(inner->payload.begin(), inner->payload.end()), std::vector<uint8_t>({7, 7}));

    while (f.now + 10 < joined + f.config.punch_window_ms) f.at(f.now + 10);
    f.at(joined + f.config.punch_window_ms - 1);
    EXPECT_FALSE(ClientFixture::has(f.events(), EventType::path));
    f.at(joined + f.config.punch_window_ms);
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].path, Path::relay);
    EXPECT_LE(f.config.punch_window_ms, 2000u);
    // No more probes after the decision.
    f.sent();
    f.at(f.now + 1000);
    EXPECT_TRUE(probes_to(f.sent(), HOST_PUBLIC).empty());

    // What the relay delivers from the host arrives through the same receive call.
    std::vector<uint8_t> payload;
    encode_peer_header(payload, PeerKind::Data, 0, 1, peer_nonce(ROOM_ID, 0, 1));
    payload.push_back(5);
    f.from_server(encode_relay_deliver(0, payload));
    ASSERT_EQ(f.c->game_data.size(), 1u);
    EXPECT_EQ(f.c->game_data[0].from_slot, 0);
    EXPECT_EQ(f.c->game_data[0].path, Path::relay);
    // A delivery claiming another sender than the server names is dropped.
    f.from_server(encode_relay_deliver(2, payload));
    EXPECT_EQ(f.c->game_data.size(), 1u);
}

TEST(ClientPunch, TheRelayLimitsAreKnownAndThrottlingIsReported) {
    Punched f;
    const std::vector<uint8_t> small(10, 1);
    int accepted = 0;
    int result = 0;
    while ((result = f.c->send(0, 0, small, f.now)) == 0) ++accepted;
    EXPECT_EQ(accepted, 120) << "the server's datagram burst for a room of two";
    EXPECT_EQ(result, QVC_ERR_THROTTLED);
    auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::throttled);
    EXPECT_EQ(f.c->send(0, 0, small, f.now), QVC_ERR_THROTTLED);
    EXPECT_TRUE(f.events().empty()) << "one event per throttled spell";
    f.at(f.now + 1000);
    EXPECT_EQ(f.c->send(0, 0, small, f.now), 0);

    const std::vector<uint8_t> big(f.config.relay.max_packet - PEER_HEADER_SIZE + 1, 0);
    EXPECT_EQ(f.c->send(0, 0, big, f.now), QVC_ERR_TOO_LARGE);
    EXPECT_EQ(f.c->send(9, 0, small, f.now), QVC_ERR_NO_SUCH_PLAYER);
}

TEST(ClientPunch, TheDirectPathIsKeptAliveAndPunchedAgainWhenItDies) {
    Punched f;
    f.answer(HOST_PUBLIC);
    f.events();
    f.sent();
    const uint64_t keepalive = f.config.path_keepalive_ms;
    f.at(f.now + keepalive - 1);
    EXPECT_TRUE(probes_to(f.sent(), HOST_PUBLIC).empty());
    f.at(f.now + 1);
    EXPECT_EQ(probes_to(f.sent(), HOST_PUBLIC).size(), 1u);
    f.answer(HOST_PUBLIC);
    // No answers any more: after two keep-alives the path is punched again and
    // the server is asked where the host is now.
    bool repunched = false;
    bool refreshed = false;
    for (int i = 0; i < 40 && !repunched; ++i) {
        f.at(f.now + keepalive / 8);
        for (const auto& d : f.sent()) {
            if (d.to == SERVER && peek_message_type(d.bytes) == MessageType::JoinRoom) refreshed = true;
        }
        for (const auto& e : f.events()) repunched = repunched || (e.type == EventType::path && e.path == Path::none);
    }
    EXPECT_TRUE(repunched);
    EXPECT_TRUE(refreshed);
}

TEST(ClientPunch, AHostPunchesEveryJoinerItsRoomStateNames) {
    ClientFixture f;
    f.c->host(client::RoomSettings{}, f.now);
    f.sent();
    RoomState state;
    state.room_code = "ABCDEF";
    state.room_id = ROOM_ID;
    state.host_endpoint = HOST_PUBLIC;
    f.from_server(encode_room_state(state));
    EXPECT_TRUE(f.sent().empty());
    state.members = {MemberEntry{1, ME_PUBLIC, {}}, MemberEntry{2, STRANGER, {}}};
    f.from_server(encode_room_state(state));
    const auto out = f.sent();
    EXPECT_EQ(probes_to(out, ME_PUBLIC).size(), 1u);
    EXPECT_EQ(probes_to(out, STRANGER).size(), 1u);
    int joined = 0;
    for (const auto& e : f.events()) joined += e.type == EventType::player_joined;
    EXPECT_EQ(joined, 2);
    // A member gone from the next RoomState is reported as left.
    state.members.pop_back();
    f.from_server(encode_room_state(state));
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::player_left);
    EXPECT_EQ(events[0].slot, 2);
}

TEST(ClientPunch, ANewcomerTellsTheOldMembersThroughTheRelayAndTheyAskTheServer) {
    ClientFixture f;
    f.c->join("ABCDEF", 0, f.now);
    f.sent();
    auto reply = ClientFixture::accepted(3);
    reply.members = {MemberEntry{1, STRANGER, {}}};
    f.from_server(encode_join_reply(reply));
    bool hello = false;
    for (const auto& d : f.sent()) {
        if (d.to != SERVER || peek_message_type(d.bytes) != MessageType::RelaySend) continue;
        const RelaySend r = *decode_relay_send(d.bytes);
        const auto m = decode_peer(r.payload);
        hello = hello || (r.to_slot == 1 && m && m->kind == PeerKind::Hello);
    }
    EXPECT_TRUE(hello) << "slot 1 learns of us only when it asks the server";

    // The old member's side: a relayed hello makes it repeat its join.
    ClientFixture old;
    old.join_room();
    old.sent();
    std::vector<uint8_t> payload;
    encode_peer_header(payload, PeerKind::Hello, 3, 1, peer_nonce(ROOM_ID, 3, 1));
    old.from_server(encode_relay_deliver(3, payload));
    const auto out = old.sent();
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(peek_message_type(out[0].bytes), MessageType::JoinRoom);
}

}  // namespace
}  // namespace quorvane::testing
