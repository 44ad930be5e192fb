// Joining a room by its code, every refusal in its order, the join-attempt
// limit, moving between rooms, and leaving.

#include <gtest/gtest.h>

#include <cctype>
#include <functional>
#include <string>
#include <vector>

#include "core/server_fixture.hpp"

namespace quorvane::testing {
namespace {

constexpr uint8_t LOBBY = RoomFlags::public_ | RoomFlags::open;

const Endpoint HOST = ep(10, 0, 0, 1, 5000);
const Endpoint M1 = ep(10, 0, 0, 2, 5001);
const Endpoint M2 = ep(10, 0, 0, 3, 5002);
const Endpoint M3 = ep(10, 0, 0, 4, 5003);

struct JoiningTest : ::testing::Test, ServerFixture {
    std::string open_room(const Endpoint& from, uint64_t session, HostRoom m) {
        m.session = session;
        const auto state = host(from, m);
        EXPECT_TRUE(state && state->status == ReplyCode::ok);
        return state ? state->room_code : std::string{};
    }
    std::string open_room(const Endpoint& from, uint64_t session) {
        return open_room(from, session, host_message(session));
    }
    ReplyCode join_result(const Endpoint& from, const JoinRoom& m) {
        const auto reply = join(from, m);
        EXPECT_TRUE(reply);
        return reply ? reply->result : ReplyCode::ok;
    }
    std::vector<OutgoingDatagram> leave(const Endpoint& from, uint64_t session) {
        return send(from, encode_leave_room(session));
    }
    const Room& room(const std::string& code) { return server->rooms().at(code); }
};

TEST_F(JoiningTest, AcceptedJoinIntroducesJoinerAndHost) {
    settings.region = "EU";
    make();
    HostRoom h = host_message(7);
    h.private_endpoints = {ep(192, 168, 1, 10, 5000)};
    const std::string code = open_room(HOST, 7, h);
    const uint64_t room_id = room(code).room_id;

    JoinRoom j1 = join_message(11, code);
    j1.private_endpoints = {ep(192, 168, 2, 20, 6000), ep(10, 8, 0, 1, 6000)};
    std::vector<OutgoingDatagram> out = send(M1, encode_join_room(j1));
    ASSERT_EQ(out.size(), 2u);
    ASSERT_EQ(out[0].to, M1);
    const JoinReply r1 = *decode_join_reply(out[0].bytes);
    EXPECT_EQ(r1.result, ReplyCode::ok);
    EXPECT_EQ(r1.region, "EU");
    EXPECT_EQ(r1.room_code, code);
    EXPECT_EQ(r1.slot, 1);
    EXPECT_EQ(r1.room_id, room_id);
    EXPECT_EQ(r1.your_endpoint, M1);
    EXPECT_EQ(r1.host_slot, 0);
    EXPECT_EQ(r1.host_endpoint, HOST);
    EXPECT_EQ(r1.host_private_endpoints, h.private_endpoints);
    EXPECT_TRUE(r1.members.empty());
    ASSERT_EQ(out[1].to, HOST);
    const RoomState s1 = *decode_room_state(out[1].bytes);
    EXPECT_EQ(s1.room_code, code);
    ASSERT_EQ(s1.members.size(), 1u);
    EXPECT_EQ(s1.members[0], (MemberEntry{1, M1, j1.private_endpoints}));

    // The second joiner sees the first; the host sees both, in order of joining.
    out = send(M2, encode_join_room(join_message(12, code)));
    ASSERT_EQ(out.size(), 2u);
    const JoinReply r2 = *decode_join_reply(out[0].bytes);
    EXPECT_EQ(r2.slot, 2);
    EXPECT_EQ(r2.members, (std::vector<MemberEntry>{{1, M1, j1.private_endpoints}}));
    const RoomState s2 = *decode_room_state(out[1].bytes);
    ASSERT_EQ(s2.members.size(), 2u);
    EXPECT_EQ(s2.members[1], (MemberEntry{2, M2, {}}));

    const Room& r = room(code);
    EXPECT_EQ(r.next_slot, 3);
    EXPECT_EQ(r.members[1].session, 11u);
    EXPECT_EQ(r.members[1].last_seen_ms, now);
    EXPECT_EQ(server->counters().joins, 2u);
    EXPECT_EQ(server->counters().refused_joins, 0u);
    EXPECT_EQ(server->clients().at(M1.address).memberships, 1);
    EXPECT_EQ(server->clients().at(M1.address).hosted_rooms, 0);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, TypedCodesAreNormalised) {
    const std::string code = open_room(HOST, 7);
    std::string typed = code.substr(0, 3) + "-" + code.substr(3);
    for (char& c : typed) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto reply = join(M1, join_message(11, "eu " + typed));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, ReplyCode::ok);
    EXPECT_EQ(reply->room_code, code);
}

// One refusal per row: the room fails exactly the tests up to the row's one,
// so each row also shows that the earlier tests passed.
TEST_F(JoiningTest, RefusalsComeInTheirOrder) {
    struct Case {
        const char* name;
        std::function<void(ServerFixture&, const std::string& code, JoinRoom& j)> arrange;
        ReplyCode expected;
        bool echoes_code;
    };
    auto close_and_fill = [](ServerFixture& f, const std::string& code) {
        // Two more members fill a room of 3, then the host closes it.
        for (uint8_t i = 0; i < 2; ++i) {
            JoinRoom j = join_message(100 + i, code);
            j.password_hash = 99;
            f.join(ep(10, 1, 0, i, 1), j);
        }
        HostRoom h = host_message(7, RoomFlags::public_ | RoomFlags::has_password);
        h.password_hash = 99;
        h.max_players = 3;
        f.host(HOST, h);
    };
    const std::vector<Case> cases = {
        {"unparsable code", [](ServerFixture&, const std::string&, JoinRoom& j) { j.join_code = "ABC"; },
         ReplyCode::room_not_found, false},
        {"unknown code", [](ServerFixture&, const std::string&, JoinRoom& j) { j.join_code = "ZZZZZZ"; },
         ReplyCode::room_not_found, true},
        {"everything wrong: version first",
         [&](ServerFixture& f, const std::string& code, JoinRoom& j) {
             close_and_fill(f, code);
             j.game_version = 2;
             j.password_hash = 1;
         },
         ReplyCode::version_mismatch, true},
        {"closed full room, wrong password",
         [&](ServerFixture& f, const std::string& code, JoinRoom& j) {
             close_and_fill(f, code);
             j.password_hash = 0;
         },
         ReplyCode::wrong_password, true},
        {"closed full room", [&](ServerFixture& f, const std::string& code, JoinRoom&) { close_and_fill(f, code); },
         ReplyCode::room_closed, true},
        {"full open room, address at its limit",
         [&](ServerFixture& f, const std::string& code, JoinRoom&) {
             close_and_fill(f, code);
             HostRoom h = host_message(7, LOBBY | RoomFlags::has_password);
             h.password_hash = 99;
             h.max_players = 3;
             f.host(HOST, h);
         },
         ReplyCode::room_full, true},
        {"address at its limit",
         [](ServerFixture& f, const std::string&, JoinRoom&) {
             f.host(ep(10, 0, 0, 2, 7000), host_message(55));  // the joiner's address now has 1
         },
         ReplyCode::address_limit, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        settings.region = "EU";
        settings.max_clients_per_ip = 1;
        make();
        HostRoom h = host_message(7, LOBBY | RoomFlags::has_password);
        h.password_hash = 99;
        h.max_players = 3;
        const std::string code = open_room(HOST, 7, h);
        JoinRoom j = join_message(11, code);
        j.password_hash = 99;
        c.arrange(*this, code, j);
        const uint64_t refused_before = server->counters().refused_joins;
        const size_t members_before = room(code).members.size();

        std::vector<OutgoingDatagram> out = send(M1, encode_join_room(j));
        ASSERT_EQ(out.size(), 1u) << "only the joiner hears of a refusal";
        ASSERT_EQ(out[0].to, M1);
        const JoinReply reply = *decode_join_reply(out[0].bytes);
        JoinReply expected;
        expected.result = c.expected;
        expected.region = "EU";
        expected.room_code = c.echoes_code ? (c.expected == ReplyCode::room_not_found ? "ZZZZZZ" : code) : "";
        EXPECT_EQ(reply, expected);
        EXPECT_EQ(server->counters().refused_joins, refused_before + 1);
        EXPECT_EQ(server->counters().rate_limited, 0u);
        EXPECT_EQ(room(code).members.size(), members_before);
        EXPECT_FALSE(server->rooms().member_ref(M1));
        EXPECT_EQ(bookkeeping_fault(*server), "");
    }
}

TEST_F(JoiningTest, JoinAttemptLimitComesBeforeTheRoomLookup) {
    // 20 a minute: a burst of 5, then one every 3 s.
    const std::string code = open_room(HOST, 7);
    const Endpoint other_port = ep(10, 0, 0, 2, 6001);
    for (int i = 0; i < 5; ++i) {
        EXPECT_EQ(join_result(i % 2 ? M1 : other_port, join_message(11 + i, "NOSUCH")), ReplyCode::room_not_found)
            << i;
    }
    EXPECT_EQ(join_result(M1, join_message(20, code)), ReplyCode::too_many_attempts);
    EXPECT_EQ(server->counters().rate_limited, 1u);
    EXPECT_EQ(server->counters().refused_joins, 6u);

    advance(2999);
    EXPECT_EQ(join_result(M1, join_message(20, code)), ReplyCode::too_many_attempts);
    advance(2);
    EXPECT_EQ(join_result(M1, join_message(20, code)), ReplyCode::ok);
    EXPECT_EQ(server->counters().rate_limited, 2u);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, RepeatedJoinOnlyRepeatsThePlace) {
    const std::string code = open_room(HOST, 7);
    ASSERT_EQ(join_result(M1, join_message(11, code)), ReplyCode::ok);
    ASSERT_EQ(join_result(M2, join_message(12, code)), ReplyCode::ok);
    advance(500);

    // Far more repeats than the join-attempt burst: no limit applies to them.
    JoinRoom again = join_message(11, code);
    again.private_endpoints = {ep(192, 168, 9, 9, 9000)};
    for (int i = 0; i < 10; ++i) {
        std::vector<OutgoingDatagram> out = send(M1, encode_join_room(again));
        ASSERT_EQ(out.size(), 1u) << "the host is not told";
        const JoinReply reply = *decode_join_reply(out[0].bytes);
        EXPECT_EQ(reply.result, ReplyCode::ok);
        EXPECT_EQ(reply.slot, 1);
        EXPECT_EQ(reply.members, (std::vector<MemberEntry>{{2, M2, {}}}));
    }
    const Room& r = room(code);
    EXPECT_EQ(r.members[1].private_endpoints, again.private_endpoints);
    EXPECT_EQ(r.members[1].last_seen_ms, now);
    EXPECT_EQ(r.members.size(), 3u);
    EXPECT_EQ(r.next_slot, 3);
    EXPECT_EQ(server->counters().joins, 2u);
    EXPECT_EQ(server->counters().refused_joins, 0u);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, SessionZeroAndForeignSessionsAreIgnored) {
    const std::string code = open_room(HOST, 7);
    EXPECT_TRUE(send(M1, encode_join_room(join_message(0, code))).empty());
    ASSERT_EQ(join_result(M1, join_message(11, code)), ReplyCode::ok);
    EXPECT_TRUE(send(M1, encode_join_room(join_message(12, code))).empty());
    EXPECT_TRUE(send(HOST, encode_join_room(join_message(8, code))).empty());
    EXPECT_TRUE(leave(M1, 12).empty());
    leave(HOST, 8);
    EXPECT_EQ(room(code).members.size(), 2u);
    EXPECT_EQ(server->counters().refused_joins, 0u);
    EXPECT_EQ(server->counters().joins, 1u);

    // A truncated leave, and a leave from a stranger, change nothing either.
    std::vector<uint8_t> truncated = encode_leave_room(11);
    truncated.pop_back();
    EXPECT_TRUE(send(M1, truncated).empty());
    EXPECT_TRUE(leave(M3, 11).empty());
    EXPECT_EQ(room(code).members.size(), 2u);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, MemberJoiningAnotherRoomLeavesTheFirstEvenWhenRefused) {
    settings.verbose = true;
    make();
    const std::string first = open_room(HOST, 7);
    const std::string second = open_room(M3, 9);
    ASSERT_EQ(join_result(M1, join_message(11, first)), ReplyCode::ok);
    log.clear();

    ASSERT_EQ(join_result(M1, join_message(11, second)), ReplyCode::ok);
    ASSERT_GE(log.size(), 1u);
    EXPECT_EQ(log[0], "room " + first + ": player 1 joined another room");
    EXPECT_EQ(room(first).members.size(), 1u);
    EXPECT_EQ(server->rooms().member_ref(M1)->room_code, second);
    EXPECT_EQ(server->clients().at(M1.address).memberships, 1);

    log.clear();
    EXPECT_EQ(join_result(M1, join_message(11, "NOSUCH")), ReplyCode::room_not_found);
    EXPECT_EQ(log, (std::vector<std::string>{"room " + second + ": player 1 joined another room"}));
    EXPECT_EQ(room(second).members.size(), 1u);
    EXPECT_FALSE(server->rooms().member_ref(M1));
    EXPECT_EQ(server->clients().at(M1.address).memberships, 0);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, HostJoiningItsOwnLobbyClosesItAndFindsNothing) {
    settings.verbose = true;
    make();
    const std::string code = open_room(HOST, 7);
    ASSERT_EQ(join_result(M1, join_message(11, code)), ReplyCode::ok);
    log.clear();

    const auto reply = join(HOST, join_message(7, code));
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, ReplyCode::room_not_found);
    EXPECT_EQ(reply->room_code, code);
    EXPECT_EQ(log, (std::vector<std::string>{"room " + code + " its host joined another room; rooms 0"}));
    EXPECT_TRUE(server->rooms().empty());
    EXPECT_EQ(server->rooms().players(), 0u);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, HostOfARunningGameMovesOnAndTheGameGoesOn) {
    settings.verbose = true;
    make();
    const std::string game = open_room(HOST, 7);
    const std::string lobby = open_room(M3, 9);
    ASSERT_EQ(join_result(M1, join_message(11, game)), ReplyCode::ok);
    host(HOST, host_message(7, RoomFlags::public_));
    log.clear();

    ASSERT_EQ(join_result(HOST, join_message(7, lobby)), ReplyCode::ok);
    EXPECT_EQ(log[0], "room " + game + ": the host left (its host joined another room); the game goes on with 1");
    EXPECT_TRUE(room(game).host_gone);
    EXPECT_EQ(server->rooms().member_ref(HOST)->room_code, lobby);
    EXPECT_EQ(server->clients().at(HOST.address).memberships, 1);
    EXPECT_EQ(server->clients().at(HOST.address).hosted_rooms, 0);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, CapacityIsTheSmallerOfTheAnnouncedAndTheServersLimit) {
    const struct {
        int32_t max_room_size;
        uint8_t max_players;
        int accepted;
    } cases[] = {{8, 4, 3}, {2, 4, 1}, {8, 0, 1}, {16, 200, 15}};
    for (const auto& c : cases) {
        settings.max_room_size = c.max_room_size;
        make();
        HostRoom h = host_message(7);
        h.max_players = c.max_players;
        const std::string code = open_room(HOST, 7, h);
        for (int i = 0; i < c.accepted; ++i) {
            EXPECT_EQ(join_result(ep(10, 2, 0, uint8_t(i), 1), join_message(20 + i, code)), ReplyCode::ok)
                << c.max_room_size << "/" << int(c.max_players) << " joiner " << i;
        }
        EXPECT_EQ(join_result(ep(10, 3, 0, 0, 1), join_message(99, code)), ReplyCode::room_full)
            << c.max_room_size << "/" << int(c.max_players);
    }
}

TEST_F(JoiningTest, AfterTwoHundredFiftyFourJoinsTheRoomTakesNoMore) {
    settings.join_attempts_per_min = 100000;
    settings.control_burst = 100000;
    make();
    const std::string code = open_room(HOST, 7);
    for (int i = 1; i <= 254; ++i) {
        const auto reply = join(M1, join_message(11, code));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->result, ReplyCode::ok) << i;
        ASSERT_EQ(reply->slot, i);
        leave(M1, 11);
    }
    EXPECT_EQ(room(code).next_slot, 255);
    EXPECT_EQ(room(code).members.size(), 1u);
    EXPECT_EQ(join_result(M2, join_message(12, code)), ReplyCode::room_full);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, PerAddressMembershipLimitSpansPorts) {
    settings.max_clients_per_ip = 2;
    make();
    const std::string code = open_room(HOST, 7);
    EXPECT_EQ(join_result(ep(10, 0, 0, 1, 6000), join_message(11, code)), ReplyCode::ok);
    EXPECT_EQ(join_result(ep(10, 0, 0, 1, 6001), join_message(12, code)), ReplyCode::address_limit);
    EXPECT_EQ(join_result(ep(10, 0, 0, 9, 6001), join_message(13, code)), ReplyCode::ok);
    EXPECT_EQ(server->clients().at(HOST.address).memberships, 2);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(JoiningTest, HostLeavingALobbyDropsEveryMembershipSilently) {
    const std::string code = open_room(HOST, 7);
    ASSERT_EQ(join_result(M1, join_message(11, code)), ReplyCode::ok);
    ASSERT_EQ(join_result(M2, join_message(12, code)), ReplyCode::ok);
    EXPECT_TRUE(leave(HOST, 7).empty());
    EXPECT_TRUE(server->rooms().empty());
    EXPECT_EQ(server->rooms().players(), 0u);
    EXPECT_EQ(bookkeeping_fault(*server), "");
    // The members are newcomers now.
    EXPECT_TRUE(leave(M1, 11).empty());
    EXPECT_EQ(join_result(M1, join_message(11, code)), ReplyCode::room_not_found);
}

TEST_F(JoiningTest, JoinLineNamesSlotAndCount) {
    settings.verbose = true;
    make();
    const std::string code = open_room(HOST, 7);
    join(M1, join_message(11, code));
    join(M2, join_message(12, code));
    leave(M1, 11);
    join(M3, join_message(13, code));
    ASSERT_EQ(log.size(), 5u);
    EXPECT_EQ(log[1], "room " + code + ": player 1 joined (2 in)");
    EXPECT_EQ(log[2], "room " + code + ": player 2 joined (3 in)");
    EXPECT_EQ(log[4], "room " + code + ": player 3 joined (3 in)") << "slots are never reused";
}

}  // namespace
}  // namespace quorvane::testing
