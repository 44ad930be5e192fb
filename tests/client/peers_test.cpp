// The players' sessions through the client's state machine, with chosen
// times and peer doubles holding real keys: forgeries and repeats never reach
// the game, goodbyes and silences end a player for good, and the game goes on
// while the server is away or has forgotten the room.
#include <gtest/gtest.h>

#include "client_fixture.hpp"
#include "link_fixture.hpp"
#include "quorvane_client.h"

namespace quorvane::testing {
namespace {

using client::EventType;
using client::Path;

std::vector<client::Event> only(const std::vector<client::Event>& events, EventType type) {
    std::vector<client::Event> found;
    for (const auto& e : events) {
        if (e.type == type) found.push_back(e);
    }
    return found;
}

// A member (slot 1) with keys agreed with the host (slot 0) and a direct path
// to the host's public endpoint.
struct Connected : ClientFixture {
    PeerDouble host{0, 1};
    Connected() {
        join_room();
        agree_keys(*this, host);
        at(now + client::PUNCH_GUARD_MS);
        std::optional<uint32_t> token;
        for (const auto& [d, m] : host.open_all(sent())) {
            if (m.kind == SealedKind::probe && d.to == HOST_PUBLIC) token = decode_probe_body(m.body)->token;
        }
        EXPECT_TRUE(token);
        c->receive(HOST_PUBLIC, host.answer(token.value_or(0), HOST_PUBLIC), now);
        EXPECT_EQ(c->path_to(0), Path::direct);
        events();
        sent();
    }
    void host_says(SealedKind kind, std::vector<uint8_t> body = {}) {
        c->receive(HOST_PUBLIC, host.sealed(kind, body), now);
    }
    std::vector<client::Outgoing> requests_sent() { return ClientFixture::requests(sent()); }
};

TEST(ClientPeers, AlteredTruncatedRepeatedAndMisplacedDatagramsNeverReachTheGame) {
    Connected f;
    const std::vector<uint8_t> body = {10, 20, 30, 40, 50};
    const auto d = f.host.sealed(SealedKind::data, link_packet(1, body));
    uint64_t dropped = 0;
    for (size_t i = 0; i < d.size(); ++i) {
        auto altered = d;
        altered[i] ^= 0x20;
        f.c->receive(HOST_PUBLIC, altered, f.now);
        ++dropped;
    }
    for (size_t n = 0; n < d.size(); ++n) f.c->receive(HOST_PUBLIC, std::span(d).first(n), f.now);
    EXPECT_TRUE(f.c->game_data.empty());
    // The genuine datagram still arrives, once, whatever came before it.
    f.c->receive(HOST_PUBLIC, d, f.now);
    f.c->receive(HOST_PUBLIC, d, f.now);
    f.c->receive(STRANGER, d, f.now);
    f.from_server(encode_relay_deliver(0, d));
    ASSERT_EQ(f.c->game_data.size(), 1u);
    EXPECT_EQ(f.c->game_data[0].payload, body);
    const auto figures = f.c->link_figures(0);
    ASSERT_TRUE(figures);
    // Each was counted once: by the link when it named the host and failed to
    // open or came again, by the client when it was no sealed datagram of a player.
    EXPECT_EQ(figures->dropped_unauthenticated + figures->dropped_replayed + f.c->malformed() + f.c->from_strangers(),
              dropped + d.size() + 3);
    EXPECT_GE(figures->dropped_replayed, 3u);
    EXPECT_EQ(f.c->path_to(0), Path::direct) << "nothing of it moved the path";
}

TEST(ClientPeers, AGoodbyeIsSeenAtOnceAndTheServersListsNeverBringTheHostBack) {
    Connected f;
    f.host_says(SealedKind::goodbye);
    const auto left = only(f.events(), EventType::player_left);
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].slot, 0);
    EXPECT_EQ(left[0].reason, QVC_LEFT_LEFT);
    EXPECT_TRUE(f.c->peer_slots().empty());
    EXPECT_TRUE(f.c->in_room()) << "a running game goes on without its host";
    // The server keeps naming the host that left a running game: it stays gone,
    // and its datagrams (a hello, data) make the client ask nothing.
    f.at(f.now + f.config.server_keepalive_ms);
    ASSERT_FALSE(f.requests_sent().empty());
    f.from_server(encode_join_reply(ClientFixture::accepted()));
    EXPECT_TRUE(only(f.events(), EventType::player_joined).empty());
    f.from_server(f.host.hello());
    f.from_server(f.host.relayed(SealedKind::data, link_packet(1, std::vector<uint8_t>{1})));
    EXPECT_TRUE(f.requests_sent().empty());
    EXPECT_TRUE(f.c->game_data.empty());

    // Our own leave: a sealed goodbye to every player, before the LeaveRoom.
    Connected g;
    ASSERT_EQ(g.c->leave(g.now), QVC_OK);
    const auto out = g.sent();
    ASSERT_GE(out.size(), 3u);
    const auto bye = g.host.open(out[0]);
    ASSERT_TRUE(bye);
    EXPECT_EQ(bye->kind, SealedKind::goodbye);
    EXPECT_EQ(out[0].to, HOST_PUBLIC);
    EXPECT_EQ(peek_message_type(out.back().bytes), MessageType::LeaveRoom);
}

// A client freed in a room (qvc_destroy) says the same goodbyes as a leave,
// on each player's path, handed out at once and only once (the end-to-end
// test shows the other player reporting it left, not timed out).
TEST(ClientPeers, AClientFreedInARoomSaysGoodbyeOnceOnEachPath) {
    Connected f;
    // A second player, reached through the relay only.
    PeerDouble third(2, 1, "", ROOM_ID, 11);
    f.from_server(encode_room_state(Connected::listed({MemberEntry{1, ME_PUBLIC, {}}, MemberEntry{2, STRANGER, {}}})));
    agree_keys(f, third);
    f.at(f.now + f.config.punch_window_ms + 500);
    ASSERT_EQ(f.c->path_to(0), Path::direct);
    ASSERT_EQ(f.c->path_to(2), Path::relay);
    // Game data still waiting to go is dropped: only the farewell matters now.
    ASSERT_EQ(f.c->send(client::ALL_SLOTS, 1, std::vector<uint8_t>(3000, 1), f.now), QVC_OK);
    const auto out = f.c->farewell();
    EXPECT_TRUE(f.c->outgoing.empty());
    int to_host = 0, to_third = 0;
    for (const auto& d : out) {
        if (const auto m = f.host.open(d)) {
            EXPECT_EQ(m->kind, SealedKind::goodbye);
            EXPECT_EQ(d.to, HOST_PUBLIC);
            ++to_host;
        } else if (const auto n = third.open(d)) {
            EXPECT_EQ(n->kind, SealedKind::goodbye);
            EXPECT_EQ(d.to, SERVER);
            ++to_third;
        }
    }
    EXPECT_EQ(to_host, 2);
    EXPECT_EQ(to_third, 2);
    ASSERT_FALSE(out.empty());
    EXPECT_EQ(peek_message_type(out.back().bytes), MessageType::LeaveRoom);
    EXPECT_EQ(decode_leave_room(out.back().bytes)->session, f.c->session());
    EXPECT_FALSE(f.c->in_room());
    EXPECT_TRUE(f.c->farewell().empty()) << "once";
    ClientFixture idle;
    EXPECT_TRUE(idle.c->farewell().empty()) << "in no room there is nobody to tell";

}

TEST(ClientPeers, ASilentPlayerIsReportedOnceTheTimeoutHasPassedAndTheServerAnswers) {
    Connected f;
    const uint64_t silent_from = f.now;
    f.config = f.config;  // (the defaults: 5 s timeout, 1 s keep-alive)
    bool asked = false;
    std::optional<uint64_t> left_at;
    while (!left_at && f.now < silent_from + 20000) {
        f.at(f.now + 100);
        // The server answers what it is asked; the host says nothing any more.
        for (const auto& d : f.requests_sent()) {
            if (peek_message_type(d.bytes) != MessageType::JoinRoom) continue;
            asked = true;
            f.from_server(encode_join_reply(ClientFixture::accepted()));
        }
        for (const auto& e : only(f.events(), EventType::player_left)) {
            EXPECT_EQ(e.reason, QVC_LEFT_TIMED_OUT);
            left_at = f.now;
        }
    }
    ASSERT_TRUE(left_at);
    EXPECT_TRUE(asked) << "silence through the relay is first checked with the server";
    EXPECT_GT(*left_at, silent_from + f.config.peer_timeout_ms);
    EXPECT_LE(*left_at, silent_from + f.config.peer_timeout_ms + f.config.peer_keepalive_ms);
}

TEST(ClientPeers, TheGameOutlivesTheServerSilentBackAndWithoutTheRoom) {
    Connected f;
    // The server falls silent for longer than its own limits; the host keeps
    // playing on the direct path.
    bool silent = false;
    int delivered = 0;
    uint32_t packets = 0;
    const uint64_t from = f.now;
    while (f.now < from + client::SERVER_GIVE_UP_MS + 10000) {
        f.at(f.now + 500);
        f.host_says(SealedKind::data, link_packet(++packets, std::vector<uint8_t>{7}));
        silent = silent || !only(f.events(), EventType::server_silent).empty();
        ASSERT_EQ(f.c->send(0, 0, std::vector<uint8_t>{8}, f.now), QVC_OK);
        for (const auto& [d, m] : f.host.open_all(f.sent())) delivered += m.kind == SealedKind::data;
        f.c->game_data.clear();
    }
    EXPECT_TRUE(silent);
    EXPECT_TRUE(f.c->in_room());
    EXPECT_GE(delivered, 130);
    // Back, with the room: SERVER_BACK.
    f.at(f.now + 2000);
    f.from_server(encode_join_reply(ClientFixture::accepted()));
    EXPECT_EQ(only(f.events(), EventType::server_back).size(), 1u);
    f.sent();
    // Back without it (restarted without its state): ROOM_UNLISTED; the game
    // goes on, and nothing more is asked of the server for this room.
    bool asked = false;
    for (int i = 0; i < 40 && !asked; ++i) {
        f.at(f.now + 500);
        f.host_says(SealedKind::keepalive);
        const auto r = f.requests_sent();
        asked = !r.empty();
    }
    ASSERT_TRUE(asked);
    JoinReply refusal;
    refusal.result = ReplyCode::room_not_found;
    f.from_server(encode_join_reply(refusal));
    const auto events = f.events();
    EXPECT_EQ(only(events, EventType::room_unlisted).size(), 1u);
    EXPECT_TRUE(only(events, EventType::room_gone).empty());
    EXPECT_TRUE(f.c->in_room());
    for (int i = 0; i < 60; ++i) {
        f.at(f.now + 500);
        f.host_says(SealedKind::keepalive);
        EXPECT_TRUE(f.requests_sent().empty());
    }
    ASSERT_EQ(f.c->send(0, 0, std::vector<uint8_t>{9}, f.now), QVC_OK);
    EXPECT_EQ(f.host.open_all(f.sent()).size(), 1u);
    EXPECT_EQ(f.c->reannounce(f.now), QVC_ERR_UNSUPPORTED) << "a member cannot re-announce";
    // The direct path lost with no relay left: it is punched again and again,
    // and the host is given up only after the timeout.
    int punches = 0;
    const uint64_t quiet_from = f.now;
    while (f.c->in_room() && !f.c->peer_slots().empty() && f.now < quiet_from + 20000) {
        f.at(f.now + 100);
        for (const auto& e : only(f.events(), EventType::path)) punches += e.path == Path::none;
    }
    EXPECT_GE(punches, 1);
    EXPECT_LE(f.now, quiet_from + f.config.peer_timeout_ms + f.config.peer_keepalive_ms);
}

TEST(ClientPeers, AHostTheServerForgotStaysWithItsPlayersAndReannouncesOnlyWhenAsked) {
    ClientFixture f;
    f.c->host(client::RoomSettings{}, f.now);
    const uint64_t first_session = decode_host_room(f.sent()[0].bytes)->session;
    RoomState state;
    state.room_code = "ABCDEF";
    state.room_id = ROOM_ID;
    state.host_endpoint = HOST_PUBLIC;
    state.members = {MemberEntry{1, ME_PUBLIC, {}}};
    f.from_server(encode_room_state(state));
    PeerDouble member(1, 0);
    agree_keys(f, member);
    EXPECT_EQ(f.c->reannounce(f.now), QVC_ERR_UNSUPPORTED) << "the room is listed";
    f.events();
    // The server restarted without the room: the check of our endpoint is
    // refused, and so is the JoinRoom that would take our place back.
    JoinReply refusal;
    refusal.result = ReplyCode::room_not_found;
    for (int i = 0; i < 2; ++i) {
        for (int t = 0; t < 200 && f.requests(f.sent()).empty(); ++t) {
            f.at(f.now + 100);
            f.c->receive(ME_PUBLIC, member.sealed(SealedKind::keepalive), f.now);
        }
        f.from_server(encode_join_reply(refusal));
    }
    auto events = f.events();
    EXPECT_EQ(only(events, EventType::room_unlisted).size(), 1u);
    EXPECT_TRUE(only(events, EventType::room_gone).empty());
    // No HostRoom goes out by itself, however long it waits.
    for (int i = 0; i < 80; ++i) {
        f.at(f.now + 500);
        f.c->receive(ME_PUBLIC, member.sealed(SealedKind::keepalive), f.now);
        for (const auto& d : f.requests(f.sent())) EXPECT_NE(peek_message_type(d.bytes), MessageType::HostRoom);
    }
    // Asked, it opens the room again under a new session and code; the player stays.
    ASSERT_EQ(f.c->reannounce(f.now), QVC_OK);
    const auto out = f.requests(f.sent());
    ASSERT_EQ(out.size(), 1u);
    const auto hosted = decode_host_room(out[0].bytes);
    ASSERT_TRUE(hosted);
    EXPECT_NE(hosted->session, first_session);
    RoomState again;
    again.room_code = "GHJKLM";
    again.room_id = ROOM_ID + 5;
    again.host_endpoint = HOST_PUBLIC;
    f.from_server(encode_room_state(again));
    events = f.events();
    const auto opened = only(events, EventType::hosted);
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_EQ(opened[0].room_code, "GHJKLM");
    EXPECT_TRUE(only(events, EventType::player_left).empty());
    EXPECT_EQ(f.c->peer_slots(), std::vector<uint8_t>{1});
    f.c->receive(ME_PUBLIC, member.sealed(SealedKind::data, link_packet(1, std::vector<uint8_t>{4})), f.now);
    EXPECT_EQ(f.c->game_data.size(), 1u);
}

}  // namespace
}  // namespace quorvane::testing
