// A member that comes back from a new endpoint with its session, the room's
// code and password gets its place back: the move, what everyone is told,
// the bookkeeping that follows it, and the cases that are no move.

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

// The three endpoints have different addresses, so each of these addresses starts with one
// membership. The cases that set max_clients_per_ip to 1 and the counts checked after a move
// depend on that.
const Endpoint HOST = ep(10, 0, 0, 1, 5000);
const Endpoint M1 = ep(10, 0, 1, 1, 5001);
const Endpoint M2 = ep(10, 0, 2, 1, 5002);
constexpr uint64_t PASSWORD = 0x5EC2E7;

// A room of HOST (session 1) with M1 (session 11, slot 1) and M2 (session 12,
// slot 2), capacity 3 so that it is full, with a password.
struct MoveFixture : ServerFixture {
    std::string code;

    // tune runs before make(), and the room is then filled under the tuned settings, so a case's
    // limits must still let in one host and two members, one per address.
    explicit MoveFixture(const std::function<void(Settings&)>& tune = {}) {
        settings.verbose = true;
        if (tune) tune(settings);
        make();
        HostRoom h = host_message(1);
        h.flags |= RoomFlags::has_password;
        h.password_hash = PASSWORD;
        h.max_players = 3;
        h.private_endpoints = {ep(192, 168, 0, 1, 5000)};
        const auto state = host(HOST, h);
        // The set-up uses EXPECT because gtest's ASSERT_* macros return from the function and
        // cannot be used in a constructor.
        EXPECT_TRUE(state && state->status == ReplyCode::ok);
        code = state->room_code;
        // The join order hands out the slots: M1 joins first for slot 1 and M2 second for slot 2.
        // The moved_slot values in the case table count on it.
        for (const auto& [from, session] : {std::pair{M1, uint64_t{11}}, std::pair{M2, uint64_t{12}}}) {
            JoinRoom j = join_message(session, code);
            j.password_hash = PASSWORD;
            const auto reply = join(from, j);
            EXPECT_TRUE(reply && reply->result == ReplyCode::ok);
        }
        // Drops the lines logged during set-up, so that a test can expect exactly one line after a
        // move.
        log.clear();
    }
    // Carries a private endpoint list of its own, which lets the tests see that the member's entry
    // takes the list from the rejoin. The caller picks the endpoint to send it from; session, code
    // and password tie it to the member.
    JoinRoom rejoin(uint64_t session, uint64_t password = PASSWORD) const {
        JoinRoom j = join_message(session, code);
        j.password_hash = password;
        j.private_endpoints = {ep(192, 168, 7, 7, 7000)};
        return j;
    }
    // Looks up by address alone, so endpoints that differ only in port share one record.
    const Client& client(const Endpoint& e) const { return server->clients().at(e.address); }
    const Room& room() const { return server->rooms().at(code); }
};

// One case is one fresh MoveFixture: tune, then before, then a single rejoin sent from
// new_endpoint with this session and password. old_endpoint names the member being watched, which
// must stay in place when nothing moves, even if the session sent is not its own.
struct MoveCase {
    const char* name;
    std::function<void(Settings&)> tune;
    // Runs on the full room but before the counters are read, so joins and refusals made here do
    // not disturb the before and after comparison.
    std::function<void(MoveFixture&)> before;  // more set-up
    Endpoint old_endpoint;
    Endpoint new_endpoint;
    uint64_t session;
    uint64_t password;
    // Compared only when moved_slot is -1; the branches for a successful move check for ok
    // themselves.
    ReplyCode result;        // of the reply to the new endpoint
    int moved_slot;          // -1: nothing moved
};

// The cases that load the target address beforehand do so from port 1, while the move comes from
// port 6002 or 6000. A refusal there shows that the limit is held against the address and not
// against the single endpoint.
std::vector<MoveCase> move_cases() {
    const auto none = [](Settings&) {};
    const auto nothing = [](MoveFixture&) {};
    return {
        {"a member on a new port", none, nothing, M2, ep(10, 0, 2, 1, 6002), 12, PASSWORD, ReplyCode::ok, 2},
        {"a member on another network", none, nothing, M2, ep(172, 16, 0, 9, 6002), 12, PASSWORD, ReplyCode::ok, 2},
        {"the host on a new port", none, nothing, HOST, ep(10, 0, 0, 1, 6000), 1, PASSWORD, ReplyCode::ok, 0},
        {"the host on another network", none, nothing, HOST, ep(172, 16, 0, 9, 6000), 1, PASSWORD, ReplyCode::ok, 0},
        {"a member of a running game", none, [](MoveFixture& f) {
             // Leaves out RoomFlags::open, which closes the lobby as at the start of a game. A
             // member with a slot can still move then.
             HostRoom h = host_message(1, RoomFlags::public_ | RoomFlags::has_password);
             h.password_hash = PASSWORD;
             h.max_players = 3;
             f.host(HOST, h);
         }, M1, ep(10, 0, 1, 1, 6001), 11, PASSWORD, ReplyCode::ok, 1},
        {"the wrong password", none, nothing, M2, ep(10, 0, 2, 1, 6002), 12, PASSWORD + 1, ReplyCode::wrong_password, -1},
        {"a session of no member: an ordinary join of a full room", none, nothing, M2, ep(10, 0, 2, 1, 6002), 99,
         PASSWORD, ReplyCode::room_full, -1},
        {"the new address is out of join attempts", [](Settings& s) { s.join_attempts_per_min = 4; },
         [](MoveFixture& f) {
             // These joins name a room code other than the fixture's and use up the address's
             // attempts. The move that follows has the right session and password and is still
             // refused, so the attempt limit applies to moves too.
             for (int i = 0; i < 3; ++i) f.join(ep(172, 16, 0, 9, 1), join_message(50, "ZZZZZZ"));
         }, M2, ep(172, 16, 0, 9, 6002), 12, PASSWORD, ReplyCode::too_many_attempts, -1},
        {"the new address is at its membership limit", [](Settings& s) { s.max_clients_per_ip = 1; },
         [](MoveFixture& f) { f.host(ep(172, 16, 0, 9, 1), host_message(60)); }, M2, ep(172, 16, 0, 9, 6002), 12,
         PASSWORD, ReplyCode::address_limit, -1},
        {"the same address at its membership limit: only the port changes", [](Settings& s) { s.max_clients_per_ip = 1; },
         nothing, M2, ep(10, 0, 2, 1, 6002), 12, PASSWORD, ReplyCode::ok, 2},
        {"the host to an address at its room limit", [](Settings& s) { s.max_rooms_per_ip = 1; },
         [](MoveFixture& f) { f.host(ep(172, 16, 0, 9, 1), host_message(60)); }, HOST, ep(172, 16, 0, 9, 6000), 1,
         PASSWORD, ReplyCode::address_limit, -1},
    };
}

// Takes a snapshot, sends one rejoin, checks what holds for every outcome (same member count, no
// new join, consistent bookkeeping), then splits: a refusal must leave the old endpoint in place,
// a move must carry everything to the new one.
TEST(MemberMove, TheMoveAndWhatStopsIt) {
    for (const MoveCase& c : move_cases()) {
        SCOPED_TRACE(c.name);
        MoveFixture f(c.tune);
        c.before(f);
        const size_t members_before = f.room().members.size();
        const uint64_t joins_before = f.server->counters().joins;
        const uint64_t refused_before = f.server->counters().refused_joins;
        // Copied as a number, because the record itself may change with the move.
        const int32_t old_count = f.client(c.old_endpoint).memberships;
        const Member& original = *f.server->find_member(c.old_endpoint).member;
        // The value is neither a full bucket nor an unused one, so finding it again after the move
        // proves that the bucket was carried over and not started afresh; moving therefore gives
        // no new relay allowance. The reference is const, so this write needs the bucket or its
        // token count to be mutable.
        original.relay_bytes_bucket.tokens = 1234.0;  // to see that the buckets stay
        f.log.clear();

        // Sent as raw bytes because the type of the reply depends on who moves: a RoomState for
        // the host, a JoinReply for another member or for a refusal.
        const auto out = f.send(c.new_endpoint, encode_join_room(f.rejoin(c.session, c.password)));
        const auto to_mover = ServerFixture::first_to(out, c.new_endpoint);
        ASSERT_TRUE(to_mover);
        EXPECT_EQ(f.room().members.size(), members_before) << "never a second slot";
        EXPECT_EQ(f.server->counters().joins, joins_before) << "a move is no new join";
        EXPECT_EQ(bookkeeping_fault(*f.server), "");
        // A refusal counts once in refused_joins, logs nothing, and leaves the member reachable at
        // its old endpoint only.
        if (c.moved_slot < 0) {
            EXPECT_EQ(decode_join_reply(*to_mover)->result, c.result);
            EXPECT_EQ(f.server->counters().refused_joins, refused_before + 1);
            EXPECT_TRUE(f.server->find_member(c.old_endpoint));
            EXPECT_FALSE(f.server->find_member(c.new_endpoint));
            EXPECT_TRUE(f.log.empty());
            continue;
        }
        const uint8_t slot = static_cast<uint8_t>(c.moved_slot);
        if (slot == 0) {
            const RoomState state = *decode_room_state(*to_mover);
            EXPECT_EQ(state.status, ReplyCode::ok);
            EXPECT_EQ(state.room_code, f.code);
            EXPECT_EQ(state.host_endpoint, c.new_endpoint);
            // The list leaves out the host: the room holds three, and the two entries are M1 and
            // M2.
            EXPECT_EQ(state.members.size(), 2u);
        } else {
            const JoinReply reply = *decode_join_reply(*to_mover);
            EXPECT_EQ(reply.result, ReplyCode::ok);
            EXPECT_EQ(reply.slot, slot);
            EXPECT_EQ(reply.room_id, f.room().room_id);
            EXPECT_EQ(reply.your_endpoint, c.new_endpoint);
            EXPECT_EQ(reply.host_endpoint, HOST);
        }
        EXPECT_EQ(f.server->counters().refused_joins, refused_before);
        // The member index and the per-address counts followed the move.
        EXPECT_FALSE(f.server->find_member(c.old_endpoint));
        const MemberLookup moved = f.server->find_member(c.new_endpoint);
        ASSERT_TRUE(moved);
        EXPECT_EQ(moved.member->slot, slot);
        EXPECT_EQ(moved.member->session, c.session);
        EXPECT_EQ(moved.member->private_endpoints, f.rejoin(c.session).private_endpoints);
        EXPECT_EQ(moved.member->last_seen_ms, f.now);
        EXPECT_DOUBLE_EQ(moved.member->relay_bytes_bucket.tokens, 1234.0);
        // Counts are kept per address. M2 going from port 5002 to 6002 leaves its address at 1
        // membership; going to another network takes the old address from 1 to 0 and the new one
        // from 0 to 1. The old address's record must still exist at this point, as client() looks
        // it up.
        if (c.new_endpoint.address == c.old_endpoint.address) {
            EXPECT_EQ(f.client(c.new_endpoint).memberships, old_count);
        } else {
            EXPECT_EQ(f.client(c.old_endpoint).memberships, old_count - 1);
            EXPECT_EQ(f.client(c.new_endpoint).memberships, 1);
            // The hosted room is counted separately from the membership and must follow only when
            // slot 0 moves.
            EXPECT_EQ(f.client(c.new_endpoint).hosted_rooms, slot == 0 ? 1 : 0);
            EXPECT_EQ(f.client(c.old_endpoint).hosted_rooms, 0);
        }
        ASSERT_EQ(f.log.size(), 1u);
        EXPECT_EQ(f.log[0], "room " + f.code + ": " + (slot == 0 ? std::string("the host") : "player " + std::to_string(slot)) +
                                " moved to a new endpoint");
    }
}

TEST(MemberMove, EveryoneElseInTheRoomLearnsTheNewEndpoint) {
    MoveFixture f;
    const Endpoint moved = ep(10, 0, 2, 1, 6002);
    const auto out = f.send(moved, encode_join_room(f.rejoin(12)));
    // The reply to the mover first, then a RoomState to the host and to member 1.
    ASSERT_EQ(out.size(), 3u);
    EXPECT_EQ(out[0].to, moved);
    for (const Endpoint& other : {HOST, M1}) {
        const auto bytes = ServerFixture::first_to(out, other);
        ASSERT_TRUE(bytes);
        const RoomState state = *decode_room_state(*bytes);
        EXPECT_EQ(state.host_endpoint, HOST);
        ASSERT_EQ(state.members.size(), 2u);
        // Index 1 is slot 2, since the list begins with slot 1.
        EXPECT_EQ(state.members[1].slot, 2);
        EXPECT_EQ(state.members[1].endpoint, moved);
        EXPECT_EQ(state.members[1].private_endpoints, f.rejoin(12).private_endpoints);
    }
    EXPECT_FALSE(ServerFixture::first_to(out, M2)) << "nothing to the old endpoint";

    // The host moves too: both members hear of its new endpoint.
    const Endpoint new_host = ep(10, 0, 0, 1, 6000);
    // The host also comes back with a JoinRoom and not a HostRoom; its session 1 is what marks it
    // as slot 0.
    const auto host_out = f.send(new_host, encode_join_room(f.rejoin(1)));
    ASSERT_EQ(host_out.size(), 3u);
    // Uses moved and not M2: the first move is still in effect, so the second announcement has to
    // go to member 2's current endpoint.
    for (const Endpoint& other : {M1, moved}) {
        const auto bytes = ServerFixture::first_to(host_out, other);
        ASSERT_TRUE(bytes);
        EXPECT_EQ(decode_room_state(*bytes)->host_endpoint, new_host);
    }
}

TEST(MemberMove, TheRelayFollowsTheMemberAndTheOldEndpointIsAStranger) {
    MoveFixture f;
    const Endpoint moved = ep(10, 0, 2, 1, 6002);
    f.send(moved, encode_join_room(f.rejoin(12)));
    const std::vector<uint8_t> payload = {1, 2, 3};
    // The host's relay to slot 2 reaches the new endpoint.
    const auto to_slot2 = f.send(HOST, encode_relay_send(1, 2, payload));
    ASSERT_EQ(to_slot2.size(), 1u);
    EXPECT_EQ(to_slot2[0].to, moved);
    // The member relays from its new endpoint; from the old one nothing is relayed.
    EXPECT_EQ(f.send(moved, encode_relay_send(12, 0, payload)).size(), 1u);
    // The session is the right one, yet the endpoint no longer belongs to a member, and that alone
    // stops the relay.
    EXPECT_TRUE(f.send(M2, encode_relay_send(12, 0, payload)).empty());
    // A repeat from the new endpoint is an ordinary repeat now.
    const auto repeat = f.join(moved, f.rejoin(12));
    ASSERT_TRUE(repeat);
    EXPECT_EQ(repeat->slot, 2);
    EXPECT_EQ(bookkeeping_fault(*f.server), "");
}

TEST(MemberMove, NoMoveFromAnEndpointInARoomNorToADetachedHost) {
    // An endpoint that is a member elsewhere leaves its room and joins as a newcomer.
    {
        MoveFixture f;
        const Endpoint other_host = ep(10, 9, 0, 1, 1);
        const auto other = f.host(other_host, host_message(70));
        ASSERT_TRUE(other);
        // Uses session 12 on purpose, the same number M2 has in the fixture's room. Session, code
        // and password of the later rejoin all match, so only the sender's membership elsewhere
        // rules out a move.
        ASSERT_TRUE(f.join(ep(10, 9, 0, 2, 1), join_message(12, other->room_code)));
        // It sends member 2's session for this room: it leaves its own room, then meets a full room.
        const auto reply = f.join(ep(10, 9, 0, 2, 1), f.rejoin(12));
        ASSERT_TRUE(reply);
        // Handled as an ordinary join, it finds all three places taken, and M2 keeps its slot.
        EXPECT_EQ(reply->result, ReplyCode::room_full);
        EXPECT_TRUE(f.server->find_member(M2));
        EXPECT_EQ(bookkeeping_fault(*f.server), "");
    }
    // The host left a running game: its detached entry cannot be taken over.
    {
        MoveFixture f;
        HostRoom running = host_message(1, RoomFlags::public_ | RoomFlags::has_password);
        running.password_hash = PASSWORD;
        f.host(HOST, running);
        // Leaving a running game keeps the room alive with host_gone set, whose host entry the
        // rejoin below then tries to claim with the right session and password.
        f.send(HOST, encode_leave_room(1));
        ASSERT_TRUE(f.room().host_gone);
        const auto reply = f.join(ep(10, 0, 0, 1, 6000), f.rejoin(1));
        ASSERT_TRUE(reply);
        // With no move possible the request counts as an ordinary join, and the room is no longer
        // an open lobby.
        EXPECT_EQ(reply->result, ReplyCode::room_closed);
        EXPECT_FALSE(f.server->find_member(ep(10, 0, 0, 1, 6000)));
        EXPECT_EQ(bookkeeping_fault(*f.server), "");
    }
}

TEST(MemberMove, TheEventLineShowsTheNewAddressOnlyWithLogIps) {
    MoveFixture f([](Settings& s) { s.log_ips = true; });
    f.send(ep(172, 16, 0, 9, 6002), encode_join_room(f.rejoin(12)));
    ASSERT_EQ(f.log.size(), 1u);
    // The address is appended in brackets, without the port; with log_ips off the line ends at
    // "endpoint".
    EXPECT_EQ(f.log[0], "room " + f.code + ": player 2 moved to a new endpoint [172.16.0.9]");
}

}  // namespace
}  // namespace quorvane::testing
