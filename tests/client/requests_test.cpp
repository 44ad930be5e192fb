// Control requests of the client: refusals, retries, keep-alives, moving
// between rooms, and what the client does when the server stops answering.
#include <gtest/gtest.h>

#include <cstring>
#include <optional>
#include <set>
#include <string>

#include "client_fixture.hpp"
#include "quorvane_client.h"

namespace quorvane::testing {
namespace {

using client::EventType;

// The server message a datagram carries; a datagram to a player (a primer,
// probe or keep-alive, in the peers' own format) is none of them.
std::optional<MessageType> type_of(const client::Outgoing& d) {
    if (d.to != SERVER) return std::nullopt;
    const auto type = peek_message_type(d.bytes);
    return type ? std::optional<MessageType>(*type) : std::nullopt;
}

TEST(ClientRequests, EveryJoinRefusalIsItsOwnErrorWithItsText) {
    struct Case { uint8_t code; int refusal; const char* text; };
    const Case cases[] = {
        {1, QVC_REFUSAL_ROOM_NOT_FOUND, "room not found"},
        {2, QVC_REFUSAL_WRONG_PASSWORD, "wrong password"},
        {3, QVC_REFUSAL_ROOM_FULL, "room full"},
        {4, QVC_REFUSAL_ROOM_CLOSED, "room closed"},
        {5, QVC_REFUSAL_VERSION_MISMATCH, "game version mismatch"},
        {6, QVC_REFUSAL_TOO_MANY_ATTEMPTS, "too many join attempts, wait a little"},
        {8, QVC_REFUSAL_ADDRESS_LIMIT, "too many rooms or players from this address"},
        {42, QVC_REFUSAL_UNKNOWN, "refused for a reason this library does not know"},
    };
    for (const Case& k : cases) {
        ClientFixture f;
        f.c->join("ABCDEF", 0, f.now);
        f.sent();
        JoinReply r;
        r.result = static_cast<ReplyCode>(k.code);
        r.room_code = "ABCDEF";
        f.from_server(encode_join_reply(r));
        const auto events = f.events();
        ASSERT_EQ(events.size(), 1u) << int(k.code);
        EXPECT_EQ(events[0].type, EventType::refused);
        EXPECT_EQ(events[0].error, QVC_ERR_REFUSED);
        EXPECT_EQ(events[0].refusal, k.refusal);
        EXPECT_EQ(events[0].request, QVC_REQUEST_JOIN);
        EXPECT_STREQ(qvc_refusal_text(k.refusal), k.text);
        EXPECT_FALSE(f.c->in_room());
        // Nothing is repeated after a refusal.
        f.at(f.now + 10000);
        EXPECT_TRUE(f.sent().empty());
    }
}

TEST(ClientRequests, HostRefusalsAndTheirTexts) {
    for (const auto& [code, refusal] :
         {std::pair{7, QVC_REFUSAL_SERVER_FULL}, std::pair{8, QVC_REFUSAL_ADDRESS_LIMIT}}) {
        ClientFixture f;
        f.c->host(client::RoomSettings{}, f.now);
        f.sent();
        RoomState r;
        r.status = static_cast<ReplyCode>(code);
        f.from_server(encode_room_state(r));
        const auto events = f.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, EventType::refused);
        EXPECT_EQ(events[0].error, QVC_ERR_REFUSED);
        EXPECT_EQ(events[0].refusal, refusal);
        EXPECT_EQ(events[0].request, QVC_REQUEST_HOST);
    }
    // The library's errors and the server's refusals each have texts of their own.
    std::set<std::string> texts;
    for (int code = QVC_ERR_UNSUPPORTED; code <= QVC_OK; ++code) texts.insert(qvc_error_text(code));
    EXPECT_EQ(texts.size(), size_t(1 - QVC_ERR_UNSUPPORTED)) << "two errors share a text";
    EXPECT_FALSE(texts.contains(qvc_error_text(-1000)));
    texts.clear();
    for (int code = QVC_REFUSAL_NONE; code <= QVC_REFUSAL_ADDRESS_LIMIT; ++code) texts.insert(qvc_refusal_text(code));
    texts.insert(qvc_refusal_text(QVC_REFUSAL_UNKNOWN));
    EXPECT_EQ(texts.size(), size_t(QVC_REFUSAL_ADDRESS_LIMIT + 2)) << "two refusals share a text";
}

TEST(ClientRequests, UnansweredRequestsAreRepeatedThenReportedAsNoAnswer) {
    enum Kind { host, join, list };
    for (Kind kind : {host, join, list}) {
        ClientFixture f;
        if (kind == host) f.c->host(client::RoomSettings{}, f.now);
        if (kind == join) f.c->join("ABCDEF", 0, f.now);
        if (kind == list) f.c->list_rooms(16, f.now);
        const auto first = f.sent();
        ASSERT_EQ(first.size(), 1u);
        std::vector<uint64_t> send_times = {f.now};
        for (uint64_t t = f.now + 1; t <= f.now + 8000; ++t) {
            f.c->poll(t);
            for (const auto& d : f.sent()) {
                EXPECT_EQ(d.bytes, first[0].bytes) << "a repeat must be the same request";
                send_times.push_back(t);
            }
        }
        EXPECT_EQ(send_times, (std::vector<uint64_t>{1000, 1500, 2500, 4500})) << kind;
        // An unreachable server is an event of its own, never an empty list or a refusal.
        const auto events = f.events();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].type, EventType::no_answer);
        EXPECT_EQ(events[0].error, QVC_ERR_NO_ANSWER);
        EXPECT_EQ(events[0].request, kind == host ? QVC_REQUEST_HOST : kind == join ? QVC_REQUEST_JOIN : QVC_REQUEST_LIST);
        EXPECT_FALSE(f.c->in_room());
    }
}

TEST(ClientRequests, AnswersFromAnyoneButTheServerAreIgnored) {
    ClientFixture f;
    f.c->join("ABCDEF", 0, f.now);
    f.sent();
    f.c->receive(STRANGER, encode_join_reply(ClientFixture::accepted()), f.now);
    EXPECT_FALSE(f.c->in_room());
    EXPECT_TRUE(f.events().empty());
    // A reply cut short is dropped too; the request is still repeated.
    auto bytes = encode_join_reply(ClientFixture::accepted());
    bytes.resize(bytes.size() - 3);
    f.from_server(bytes);
    EXPECT_FALSE(f.c->in_room());
    f.at(1500);
    EXPECT_EQ(f.sent().size(), 1u);
}

TEST(ClientRequests, KeepAlivesComeWellInsideTheServersSilenceLimits) {
    ClientFixture f;
    f.join_room();
    PeerDouble host(0, 1);
    agree_keys(f, host);  // a host that is there, so nothing makes the client ask early
    const uint64_t session = f.c->session();
    f.sent();
    f.events();
    const uint64_t joined = f.now;
    while (f.now + 500 < joined + 14999) {
        f.at(f.now + 500);
        f.from_server(host.relayed(SealedKind::keepalive));
    }
    f.at(joined + 14999);
    for (const auto& d : f.sent()) EXPECT_NE(type_of(d), MessageType::JoinRoom);
    f.at(f.now + 1);
    std::vector<client::Outgoing> joins;
    for (const auto& d : f.sent()) {
        if (type_of(d) == MessageType::JoinRoom) joins.push_back(d);
    }
    ASSERT_EQ(joins.size(), 1u);
    const JoinRoom m = *decode_join_room(joins[0].bytes);
    EXPECT_EQ(m.session, session) << "a keep-alive repeats the join with the same session";
    EXPECT_EQ(m.join_code, "ABCDEF");
    EXPECT_LE(f.config.server_keepalive_ms * 4, 60000u);

    // The host keeps its room with updates of the same session.
    ClientFixture h;
    h.c->host(client::RoomSettings{}, h.now);
    const uint64_t host_session = decode_host_room(h.sent()[0].bytes)->session;
    RoomState state;
    state.room_code = "ABCDEF";
    state.room_id = ROOM_ID;
    state.host_endpoint = HOST_PUBLIC;
    h.from_server(encode_room_state(state));
    h.at(h.now + 15000);
    h.at(h.now + client::HOST_TEST_WAIT_MS);  // after the check of its endpoint (below)
    const auto out = h.sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(decode_host_room(out[1].bytes)->session, host_session);
}

TEST(ClientRequests, ASilentServerIsAskedAgainWithTheSameSessionUntilItAnswersOrTheStayIsOver) {
    ClientFixture f;
    f.join_room();
    const uint64_t session = f.c->session();
    f.events();
    f.at(f.now + 15000);
    uint64_t last = f.now;
    int repeats = 0;
    bool silent = false;
    while (f.now < 1000 + 15000 + 30000) {
        f.at(f.now + 100);
        for (const auto& d : f.sent()) {
            if (type_of(d) != MessageType::JoinRoom) continue;
            EXPECT_EQ(decode_join_room(d.bytes)->session, session);
            EXPECT_LE(f.now - last, 2000u);
            last = f.now;
            ++repeats;
        }
        silent = silent || ClientFixture::has(f.events(), EventType::server_silent);
    }
    EXPECT_GT(repeats, 10);
    EXPECT_TRUE(silent);
    // The server answers again, seeing us from a new port: the paths are punched again.
    auto reply = ClientFixture::accepted();
    reply.your_endpoint.port = 41000;
    f.from_server(encode_join_reply(reply));
    const auto events = f.events();
    EXPECT_TRUE(ClientFixture::has(events, EventType::server_back));
    EXPECT_FALSE(ClientFixture::has(events, EventType::joined)) << "the same slot is no new join";
    EXPECT_TRUE(ClientFixture::sent_to(f.sent(), HOST_PUBLIC));
    // Silent for good: the stay ends after the server's own limit.
    f.at(f.now + 15000);
    for (int i = 0; i < 700 && f.c->in_room(); ++i) f.at(f.now + 100);
    EXPECT_FALSE(f.c->in_room());
    const auto last_events = f.events();
    ASSERT_FALSE(last_events.empty());
    EXPECT_EQ(last_events.back().type, EventType::room_gone);
    EXPECT_EQ(last_events.back().error, QVC_ERR_NO_ANSWER);
}

TEST(ClientRequests, MovingToAnotherRoomLeavesTheOldStayFirst) {
    ClientFixture f;
    f.join_room();
    const uint64_t old_session = f.c->session();
    f.sent();
    f.c->join("EU-GHJKLM", 0, f.now);
    auto out = f.sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(type_of(out[0]), MessageType::LeaveRoom);
    EXPECT_EQ(decode_leave_room(out[0].bytes)->session, old_session);
    const JoinRoom m = *decode_join_room(out[1].bytes);
    EXPECT_NE(m.session, old_session);
    EXPECT_EQ(m.join_code, "EU-GHJKLM");
    // The repeat leaves again, in case the first LeaveRoom was lost.
    f.at(f.now + 500);
    out = f.sent();
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(type_of(out[0]), MessageType::LeaveRoom);
}

// A host whose NAT gave it a new port must not send a HostRoom from there (it
// would open a second room): after a silence it first asks whether the
// server still knows its endpoint, and moves its place when it does not.
struct HostingFixture : ClientFixture {
    uint64_t session = 0;
    RoomState state;
    HostingFixture() {
        client::RoomSettings settings;
        settings.flags = 0x07;
        settings.password_hash = 0xFEED;
        c->host(settings, now);
        session = decode_host_room(sent()[0].bytes)->session;
        state.room_code = "ABCDEF";
        state.room_id = ROOM_ID;
        state.host_endpoint = HOST_PUBLIC;
        state.members = {MemberEntry{1, ME_PUBLIC, {}}};
        from_server(encode_room_state(state));
        events();
        introduced_out = sent();
    }
    std::vector<client::Outgoing> introduced_out;  // what the host sent when the member was introduced
};

TEST(ClientRequests, AHostThatHeardNothingChecksItsEndpointBeforeItsKeepAlive) {
    HostingFixture f;
    f.at(f.now + f.config.server_keepalive_ms);
    auto out = ClientFixture::requests(f.sent());
    ASSERT_EQ(out.size(), 1u);
    const JoinRoom test = *decode_join_room(out[0].bytes);
    EXPECT_NE(test.session, f.session) << "ignored from a member's endpoint, refused from a stranger's";
    EXPECT_TRUE(test.join_code.empty());
    // No refusal: the server still knows us, and the update follows.
    f.at(f.now + client::HOST_TEST_WAIT_MS);
    out = ClientFixture::requests(f.sent());
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(decode_host_room(out[0].bytes)->session, f.session);

    // A host that hears its players checks all the same: a server restarted
    // without our room would take the HostRoom for a new room.
    HostingFixture busy;
    PeerDouble member(1, 0);
    agree_keys(busy, member, busy.introduced_out);
    bool update = false;
    bool check_first = false;
    for (int i = 0; i < 160; ++i) {
        busy.at(busy.now + 100);
        busy.c->receive(ME_PUBLIC, member.sealed(SealedKind::keepalive), busy.now);
        for (const auto& d : busy.sent()) {
            if (type_of(d) == MessageType::JoinRoom && !update) check_first = true;
            update = update || type_of(d) == MessageType::HostRoom;
        }
    }
    EXPECT_TRUE(check_first);
    EXPECT_TRUE(update);
}

TEST(ClientRequests, EveryRepeatOfAnUnansweredHostRoomFollowsAFreshCheckOfTheEndpoint) {
    // The server stops answering (it is restarting) while the players keep
    // talking to the host: a repeated HostRoom that reached the restarted
    // server would open a room nobody asked for.
    HostingFixture f;
    PeerDouble member(1, 0);
    agree_keys(f, member, f.introduced_out);
    f.at(f.now + f.config.server_keepalive_ms);
    int host_rooms = 0;
    bool checked = false;
    uint64_t checked_at = 0;
    for (int i = 0; i < 100; ++i) {
        f.c->receive(ME_PUBLIC, member.sealed(SealedKind::keepalive), f.now);
        for (const auto& d : ClientFixture::requests(f.sent())) {
            if (type_of(d) == MessageType::JoinRoom) {
                EXPECT_TRUE(decode_join_room(d.bytes)->join_code.empty());
                checked = true;
                checked_at = f.now;
            } else if (type_of(d) == MessageType::HostRoom) {
                EXPECT_TRUE(checked) << "a HostRoom without a check since the last one, at " << f.now;
                EXPECT_GE(f.now - checked_at, client::HOST_TEST_WAIT_MS);
                checked = false;
                ++host_rooms;
            }
        }
        f.at(f.now + 100);
    }
    EXPECT_GE(host_rooms, 3);
    EXPECT_TRUE(ClientFixture::has(f.events(), EventType::server_silent));
    // The server is back without the room: the next check is refused, the
    // host's own room is not found, and no HostRoom ever goes.
    JoinReply refusal;
    refusal.result = ReplyCode::room_not_found;
    bool unlisted = false;
    for (int i = 0; i < 40 && !unlisted; ++i) {
        f.c->receive(ME_PUBLIC, member.sealed(SealedKind::keepalive), f.now);
        for (const auto& d : ClientFixture::requests(f.sent())) {
            ASSERT_NE(type_of(d), MessageType::HostRoom) << f.now;
            if (type_of(d) == MessageType::JoinRoom) f.from_server(encode_join_reply(refusal));
        }
        unlisted = ClientFixture::has(f.events(), EventType::room_unlisted);
        f.at(f.now + 100);
    }
    EXPECT_TRUE(unlisted);
    EXPECT_TRUE(f.c->in_room()) << "the player is still connected";
}

TEST(ClientRequests, NothingButTheEndpointCheckGoesOutWhileItsAnswerMayStillCome) {
    // The keep-alive and a dead direct path (which asks the server again) fall
    // due in the same poll: the HostRoom must still wait for the check.
    ClientFixture f;
    f.config.path_keepalive_ms = 1000;
    f.reset();
    f.c->host(client::RoomSettings{}, f.now);
    f.sent();
    RoomState state;
    state.room_code = "ABCDEF";
    state.room_id = ROOM_ID;
    state.host_endpoint = HOST_PUBLIC;
    state.members = {MemberEntry{1, ME_PUBLIC, {}}};
    f.from_server(encode_room_state(state));
    PeerDouble member(1, 0);
    agree_keys(f, member);
    f.at(f.now + client::PUNCH_GUARD_MS);
    std::optional<uint32_t> token;
    for (const auto& [d, m] : member.open_all(f.sent())) {
        if (m.kind == SealedKind::probe && d.to == ME_PUBLIC) token = decode_probe_body(m.body)->token;
    }
    ASSERT_TRUE(token);
    f.c->receive(ME_PUBLIC, member.answer(*token, ME_PUBLIC), f.now);
    ASSERT_EQ(f.c->path_to(1), client::Path::direct);
    f.sent();
    f.at(f.now + f.config.server_keepalive_ms);
    int checks = 0;
    for (uint64_t t = 0; t < client::HOST_TEST_WAIT_MS; t += 50) {
        for (const auto& d : f.sent()) {
            if (d.to != SERVER) continue;
            EXPECT_NE(type_of(d), MessageType::HostRoom) << t;
            checks += type_of(d) == MessageType::JoinRoom;
        }
        f.at(f.now + 50);
    }
    EXPECT_EQ(checks, 1);
}

TEST(ClientRequests, AHostTheServerNoLongerKnowsMovesItsPlaceWithAJoinRoom) {
    HostingFixture f;
    f.at(f.now + f.config.server_keepalive_ms);
    f.sent();
    JoinReply refusal;
    refusal.result = ReplyCode::room_not_found;
    f.from_server(encode_join_reply(refusal));
    const auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    const JoinRoom move = *decode_join_room(out[0].bytes);
    EXPECT_EQ(move.session, f.session);
    EXPECT_EQ(move.join_code, "ABCDEF");
    EXPECT_EQ(move.password_hash, 0xFEEDu);
    // The server moved us: the RoomState of an update shows our new endpoint.
    f.state.host_endpoint = Endpoint{HOST_PUBLIC.address, 41000};
    f.from_server(encode_room_state(f.state));
    EXPECT_FALSE(ClientFixture::has(f.events(), EventType::room_gone));
    EXPECT_TRUE(ClientFixture::sent_to(f.sent(), ME_PUBLIC)) << "the member is punched again";
    EXPECT_TRUE(f.c->in_room());

    // Refused (say, the room is gone): the host is told.
    HostingFixture gone;
    gone.at(gone.now + gone.config.server_keepalive_ms);
    gone.from_server(encode_join_reply(refusal));
    gone.from_server(encode_join_reply(refusal));
    const auto events = gone.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, EventType::room_gone);
    EXPECT_FALSE(gone.c->in_room());
}

TEST(ClientRequests, AMemberLearnsAMovedPlayersEndpointFromTheRoomStateOfTheMove) {
    ClientFixture f;
    f.join_room();
    f.sent();
    f.events();
    RoomState state;
    state.room_code = "ABCDEF";
    state.room_id = ROOM_ID;
    state.host_endpoint = Endpoint{HOST_PUBLIC.address, 41000};
    state.members = {MemberEntry{1, ME_PUBLIC, {}}};
    f.from_server(encode_room_state(state));
    EXPECT_TRUE(ClientFixture::sent_to(f.sent(), state.host_endpoint)) << "the host's new endpoint is punched";
    // A RoomState of another room changes nothing.
    state.room_id = ROOM_ID + 2;
    state.host_endpoint = STRANGER;
    f.from_server(encode_room_state(state));
    EXPECT_FALSE(ClientFixture::sent_to(f.sent(), STRANGER));
}

TEST(ClientRequests, AHostWhoseRoomExpiredIsToldAndNoRoomIsOpenedUnasked) {
    ClientFixture f;
    f.c->host(client::RoomSettings{}, f.now);
    const uint64_t session = decode_host_room(f.sent()[0].bytes)->session;
    RoomState state;
    state.room_code = "ABCDEF";
    state.room_id = ROOM_ID;
    f.from_server(encode_room_state(state));
    f.events();
    // The server forgot the room and took a HostRoom of ours for a new one:
    // the library closes it at once and tells the game; it hosts nothing by itself.
    f.at(f.now + 15000);
    f.at(f.now + client::HOST_TEST_WAIT_MS);
    f.sent();
    state.room_code = "GHJKLM";
    state.room_id = 99;
    f.from_server(encode_room_state(state));
    const auto events = f.events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].type, EventType::room_gone);
    EXPECT_FALSE(f.c->in_room());
    const auto out = f.sent();
    ASSERT_EQ(out.size(), 1u);
    ASSERT_EQ(type_of(out[0]), MessageType::LeaveRoom);
    EXPECT_EQ(decode_leave_room(out[0].bytes)->session, session);
}

TEST(ClientRequests, AMemberWhoseRoomIsGoneIsTold) {
    ClientFixture f;
    f.join_room();
    f.events();
    f.at(f.now + 15000);
    JoinReply r;
    r.result = ReplyCode::room_not_found;
    f.from_server(encode_join_reply(r));
    const auto events = f.events();
    ASSERT_FALSE(events.empty());
    EXPECT_EQ(events.back().type, EventType::room_gone);
    EXPECT_EQ(events.back().error, QVC_ERR_ROOM_GONE);
    EXPECT_FALSE(f.c->in_room());
}

TEST(ClientRequests, RoomTextsAreCutOnACharacterBoundary) {
    std::string title(39, 'a');
    title += "\xC3\xA9";  // a two-byte character across the 40-byte limit
    EXPECT_EQ(client::cut_utf8(title, 40), std::string(39, 'a'));
    EXPECT_EQ(client::cut_utf8("short", 40), "short");
    ClientFixture f;
    client::RoomSettings s;
    s.title = title;
    f.c->host(s, f.now);
    EXPECT_EQ(decode_host_room(f.sent()[0].bytes)->title, std::string(39, 'a'));
}

TEST(ClientRequests, AJoinCodeLongerThanTheWireAllowsIsRefusedAtOnce) {
    ClientFixture f;
    EXPECT_EQ(f.c->join("EU-ABCDEF-GHJKLMN", 0, f.now), QVC_ERR_BAD_ARGUMENT);
    EXPECT_EQ(f.c->join("", 0, f.now), QVC_ERR_BAD_ARGUMENT);
    EXPECT_TRUE(f.sent().empty());
}

}  // namespace
}  // namespace quorvane::testing
