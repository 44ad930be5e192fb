// Hosting and the life of a room: creation, refusals, host updates, the counted
// game, departures and removal with all their bookkeeping.

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "core/server_fixture.hpp"
#include "core/state_capture.hpp"
#include "protocol/codes.hpp"

namespace quorvane::testing {
namespace {

constexpr uint8_t LOBBY = RoomFlags::public_ | RoomFlags::open;
// Clearing the open flag is what starts a game, whether the room is created this way or an update
// brings it.
constexpr uint8_t RUNNING = RoomFlags::public_;

// Each of the three has an address of its own, so the per-address tallies read through client_of()
// belong to one participant.
const Endpoint HOST = ep(10, 0, 0, 1, 5000);
const Endpoint M1 = ep(10, 0, 0, 2, 5001);
const Endpoint M2 = ep(10, 0, 0, 3, 5002);

// As with the room list, changed settings need a make(), which gives an empty server with fresh
// statistics. Several tests call it repeatedly to run independent cases.
struct RoomsTest : ::testing::Test, ServerFixture {
    // Opens a room from `from` and returns its code.
    std::string open_room(const Endpoint& from, uint64_t session, uint8_t flags = LOBBY) {
        const auto state = host(from, host_message(session, flags));
        EXPECT_TRUE(state && state->status == ReplyCode::ok);
        return state ? state->room_code : std::string{};
    }
    // A failing ASSERT leaves this helper and not the test that called it, so the test goes on
    // after the failure is recorded.
    void join_ok(const Endpoint& from, uint64_t session, const std::string& code) {
        const auto reply = join(from, join_message(session, code));
        ASSERT_TRUE(reply);
        ASSERT_EQ(reply->result, ReplyCode::ok);
    }
    std::vector<OutgoingDatagram> leave(const Endpoint& from, uint64_t session) {
        return send(from, encode_leave_room(session));
    }
    // Gives the server's own room and not a copy: later updates show through the reference, and it
    // must not be used once the room is removed. A test that needs the earlier values copies the
    // room first.
    const Room& room(const std::string& code) { return server->rooms().at(code); }
    // Clients are kept by address without the port, so two endpoints of one address share this
    // entry.
    const Client& client_of(const Endpoint& e) { return server->clients().at(e.address); }
};

TEST_F(RoomsTest, CreationAnswersWithTheRoomStateAndBooksTheHost) {
    settings.region = "EU";
    make();
    HostRoom m = host_message(7);
    m.private_endpoints = {ep(192, 168, 1, 5, 5000)};
    m.player_houses = {0, 1};
    const auto state = host(HOST, m);
    ASSERT_TRUE(state);

    // Seed 42: the first draw names the room, the second (made odd) is its id.
    std::mt19937_64 rng(42);
    const std::string expected_code = make_room_code(rng());
    // The low bit is set whatever the draw, so an id cannot be 0, the value a refusal carries.
    const uint64_t expected_id = rng() | 1;
    EXPECT_EQ(state->status, ReplyCode::ok);
    EXPECT_EQ(state->region, "EU");
    EXPECT_EQ(state->room_code, expected_code);
    // Normalizing the code changes nothing, so the code is handed out in the same form in which a
    // typed one is looked up.
    EXPECT_EQ(normalize_room_code(state->room_code), state->room_code);
    EXPECT_EQ(state->room_id, expected_id);
    EXPECT_EQ(state->room_id & 1, 1u);
    EXPECT_EQ(state->host_endpoint, HOST);
    // The reply lists the members besides the host, who appears as host_endpoint. Inside the
    // server the host is members[0], as the checks below show.
    EXPECT_TRUE(state->members.empty());

    const Room& r = room(state->room_code);
    EXPECT_EQ(r.created_ms, now);
    // Slot 0 went to the host, so the first to join gets 1.
    EXPECT_EQ(r.next_slot, 1);
    EXPECT_EQ(r.player_houses, (std::vector<uint8_t>{0, 1}));
    ASSERT_EQ(r.members.size(), 1u);
    EXPECT_EQ(r.members[0].slot, 0);
    EXPECT_EQ(r.members[0].session, 7u);
    EXPECT_EQ(r.members[0].last_seen_ms, now);
    EXPECT_EQ(r.members[0].private_endpoints, m.private_endpoints);
    EXPECT_FALSE(r.game_started);

    EXPECT_EQ(server->counters().rooms_created, 1u);
    // Hosting counts twice for an address, as a membership and as a hosted room, and the two have
    // separate limits.
    EXPECT_EQ(client_of(HOST).memberships, 1);
    EXPECT_EQ(client_of(HOST).hosted_rooms, 1);
    EXPECT_EQ(server->rooms().tallies().public_rooms, 1u);
    EXPECT_EQ(server->rooms().tallies().lobbies_open, 1u);
    // The statistics deal with started games, so opening a lobby leaves nothing to save.
    EXPECT_FALSE(server->stats_dirty());
    // An empty text means that the tallies, indexes and rooms agree. Most tests here end with this
    // check, because a change to a room has to be carried into several places.
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(RoomsTest, LobbyClosesWhenItsHostLeaves) {
    settings.verbose = true;
    make();
    const std::string code = open_room(HOST, 7);
    join_ok(M1, 11, code);
    join_ok(M2, 12, code);
    // Drops the lines about opening and joining, so the comparison below sees the closing alone.
    log.clear();

    EXPECT_TRUE(leave(HOST, 7).empty()) << "the members are not told";
    EXPECT_TRUE(server->rooms().empty());
    EXPECT_EQ(server->rooms().players(), 0u);
    // The entries of the addresses outlive the room, and the memberships of all three must be
    // released, not just the host's.
    for (const Endpoint& e : {HOST, M1, M2}) {
        EXPECT_EQ(client_of(e).memberships, 0);
        EXPECT_EQ(client_of(e).hosted_rooms, 0);
    }
    EXPECT_EQ(log, (std::vector<std::string>{"room " + code + " closed by its host; rooms 0"}));
    EXPECT_FALSE(server->stats_dirty()) << "a lobby never started a game";
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

// Once a game has started, its players no longer need the host. The room is kept with host_gone
// set until the last other member leaves; a lobby in the same position closes at once.
TEST_F(RoomsTest, RunningGameGoesOnWithoutItsHostAndClosesWithItsLastMember) {
    settings.verbose = true;
    make();
    const std::string code = open_room(HOST, 7);
    join_ok(M1, 11, code);
    join_ok(M2, 12, code);
    ASSERT_TRUE(host(HOST, host_message(7, RUNNING)));
    ASSERT_TRUE(room(code).game_started);
    // Long enough for the game to be timed at removal. The time does not move again, so the length
    // is exactly 45 seconds.
    advance(45000);
    log.clear();

    EXPECT_TRUE(leave(HOST, 7).empty());
    ASSERT_TRUE(server->rooms().contains(code));
    EXPECT_TRUE(room(code).host_gone);
    EXPECT_EQ(room(code).members.size(), 3u) << "the detached host entry stays";
    // The host's entry remains in the room, but its endpoint no longer leads there and its address
    // is no longer charged. That lets the endpoint join or host elsewhere while the game goes on.
    EXPECT_FALSE(server->rooms().member_ref(HOST));
    EXPECT_EQ(client_of(HOST).memberships, 0);
    EXPECT_EQ(client_of(HOST).hosted_rooms, 0);
    EXPECT_EQ(bookkeeping_fault(*server), "");

    // The detached host is a newcomer now: its leave matches nothing.
    EXPECT_TRUE(leave(HOST, 7).empty());
    leave(M1, 11);
    EXPECT_TRUE(server->rooms().contains(code));
    leave(M2, 12);
    EXPECT_FALSE(server->rooms().contains(code));
    // The room ends when just the detached host entry is left, so the count of 2 in the first line
    // leaves that entry out. The second leave gives two lines: the departure and then the removal.
    EXPECT_EQ(log, (std::vector<std::string>{
                       "room " + code + ": the host left (closed by its host); the game goes on with 2",
                       "room " + code + ": player 1 left",
                       "room " + code + ": player 2 left",
                       "room " + code + " empty (its host had left); rooms 0",
                   }));
    EXPECT_EQ(server->stats().timed_games, 1u);
    EXPECT_EQ(server->stats().duration_s, 45u);
    EXPECT_EQ(server->rooms().players(), 0u);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

// A running game is kept for the sake of its other members. With none of them the host's leave
// closes the room directly, and the line is the same as for a lobby.
TEST_F(RoomsTest, StartedGameWithoutOtherMembersClosesWithItsHost) {
    settings.verbose = true;
    make();
    const std::string code = open_room(HOST, 7, RUNNING);
    log.clear();
    leave(HOST, 7);
    EXPECT_TRUE(server->rooms().empty());
    EXPECT_EQ(log, (std::vector<std::string>{"room " + code + " closed by its host; rooms 0"}));
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

// Session 0 cannot host. An endpoint that already hosts is held to the session it began with, so a
// message with another session changes nothing and gets no answer, not even a refusal.
TEST_F(RoomsTest, SessionZeroAndForeignSessionsAreIgnored) {
    EXPECT_TRUE(send(HOST, encode_host_room(host_message(0))).empty());
    EXPECT_TRUE(server->rooms().empty());

    const std::string code = open_room(HOST, 7);
    // Differs from the room in both title and flags, so either one being taken over would show
    // below.
    HostRoom other = host_message(8, RoomFlags::open);
    other.title = "taken over";
    EXPECT_TRUE(send(HOST, encode_host_room(other)).empty());
    EXPECT_EQ(room(code).title, "title");
    EXPECT_EQ(room(code).flags, LOBBY);
    EXPECT_EQ(server->rooms().size(), 1u);
}

// Covers two limits, one on hosted rooms and one on memberships, both counted per address.
// Changing the port does not get round them, and both refusals carry the same status.
TEST_F(RoomsTest, PerAddressLimitsHoldAcrossPortsOfOneAddress) {
    settings.max_rooms_per_ip = 1;
    settings.region = "EU";
    make();
    const Endpoint other_port = ep(10, 0, 0, 1, 5999);
    open_room(HOST, 7);
    const auto refused = host(other_port, host_message(9));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, ReplyCode::address_limit);
    EXPECT_EQ(refused->region, "EU");
    // A refusal names the region but describes no room: code, id and host endpoint stay empty.
    EXPECT_EQ(refused->room_code, "");
    EXPECT_EQ(refused->room_id, 0u);
    EXPECT_EQ(refused->host_endpoint, Endpoint{});
    // The address is at its limit of one room, yet the host must still be able to update that
    // room, so the limit may be applied to new rooms alone.
    const auto update = host(HOST, host_message(7));
    ASSERT_TRUE(update);
    EXPECT_EQ(update->status, ReplyCode::ok) << "an update is not limited";
    EXPECT_EQ(server->rooms().size(), 1u);
    EXPECT_EQ(server->counters().rooms_created, 1u);

    // Memberships count hosts and members alike.
    settings.max_rooms_per_ip = 3;
    // One joined and one hosted room use up the two memberships. The next attempt is refused for
    // that reason, since the address hosts one room of the three allowed.
    settings.max_clients_per_ip = 2;
    make();
    const std::string code = open_room(ep(10, 0, 0, 9, 1), 1);
    join_ok(ep(10, 0, 0, 1, 2), 2, code);
    open_room(ep(10, 0, 0, 1, 3), 3);
    const auto over = host(ep(10, 0, 0, 1, 4), host_message(4));
    ASSERT_TRUE(over);
    EXPECT_EQ(over->status, ReplyCode::address_limit);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(RoomsTest, FullServerRefusesNewcomersWithItsRegion) {
    settings.max_rooms = 2;
    settings.region = "NA1";
    make();
    open_room(ep(10, 0, 0, 1, 1), 1);
    open_room(ep(10, 0, 0, 2, 1), 2);
    const auto refused = host(ep(10, 0, 0, 3, 1), host_message(3));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, ReplyCode::server_full);
    EXPECT_EQ(refused->region, "NA1");
    EXPECT_EQ(server->rooms().size(), 2u);
    // The refused newcomer has a client entry, but nothing has been booked to it.
    EXPECT_EQ(client_of(ep(10, 0, 0, 3, 1)).hosted_rooms, 0);
}

// Fills the server, which has no rooms yet, with rooms under the codes of the
// next `taken` draws of its engine, each hosted from its own port of one
// address, as the restore of a saved state would.
void occupy_next_codes(Server& server, int taken) {
    ASSERT_TRUE(server.rooms().empty());
    StateImage image = capture_state(server);
    // A copy of the engine: drawing from it foretells the server's codes without moving the server
    // on.
    RandomSource ahead = server.rng();
    const Endpoint first_host = ep(172, 16, 0, 1, 1);
    for (int i = 0; i < taken; ++i) {
        Room r;
        // One draw per room and none for an id, because the server redraws just the code after a
        // collision. The codes taken are therefore the very ones its next attempts will meet.
        r.room_code = make_room_code(ahead());
        r.created_ms = 1;
        // The sequence numbers run from 0 to taken - 1, and next_list_seq is set to taken below,
        // so a room opened after the restore cannot repeat one.
        r.list_seq = static_cast<uint64_t>(i);
        Member host;
        host.endpoint = Endpoint{first_host.address, static_cast<uint16_t>(i + 1)};
        host.session = static_cast<uint64_t>(i + 1);
        r.members.push_back(host);
        // Must come before the room is moved into the image on the next line, since it still reads
        // the room's code.
        image.member_index.emplace_back(endpoint_key(host.endpoint), MemberRef{r.room_code, 0});
        image.rooms.push_back(std::move(r));
    }
    std::sort(image.rooms.begin(), image.rooms.end(),
              [](const Room& a, const Room& b) { return a.room_code < b.room_code; });
    image.next_list_seq = static_cast<uint64_t>(taken);
    image.saved_core_ms = 1;
    Client hosts;
    // All the rooms are hosted from one address, so a single client entry carries the whole tally.
    // It has to match the rooms, or the bookkeeping would disagree after the restore.
    hosts.memberships = taken;
    hosts.hosted_rooms = taken;
    hosts.last_seen_ms = 1;
    image.clients.emplace_back(first_host.address, hosts);
    std::string error;
    // Checked before it is restored, so a mistake in building the image is reported with its
    // reason and does not look like a fault in hosting.
    ASSERT_TRUE(check_state(image, error)) << error;
    restore_state(server, std::move(image), 1);
    ASSERT_EQ(server.rooms().size(), static_cast<size_t>(taken));
    ASSERT_EQ(bookkeeping_fault(server), "");
}

// With the next hundred codes taken, the server gives up instead of drawing on without end. The
// asker sees server_full although the number of rooms is not what stopped it.
TEST_F(RoomsTest, HundredCollidingCodeDrawsRefuseWithServerFull) {
    occupy_next_codes(*server, ROOM_CODE_ATTEMPTS);
    // Read after the rooms are in place, so the difference counts the draws of this one request.
    // No id is drawn for a room that does not come about.
    const uint64_t draws_before = server->rng().draws();
    const auto refused = host(HOST, host_message(7));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, ReplyCode::server_full);
    EXPECT_EQ(server->rng().draws() - draws_before, uint64_t{ROOM_CODE_ATTEMPTS}) << "exactly 100 draws";
    EXPECT_EQ(server->counters().rooms_created, 0u);
}

// The other side of the same boundary: 99 codes are taken, so 99 draws collide and the hundredth
// is still used. A loop one attempt too short would refuse here.
TEST_F(RoomsTest, HundredthDrawMayStillFindAFreeCode) {
    occupy_next_codes(*server, ROOM_CODE_ATTEMPTS - 1);
    RandomSource ahead = server->rng();
    // Skips the 99 draws that collide, so the next one is the code the server should settle on.
    ahead.discard(ROOM_CODE_ATTEMPTS - 1);
    const std::string last_code = make_room_code(ahead());
    const auto state = host(HOST, host_message(7));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, ReplyCode::ok);
    EXPECT_EQ(state->room_code, last_code);
}

TEST(RoomCodes, ARunningServersCodesAndIdsKeepTheirFormAndAreNotTheSeededSequence) {
    // Seed 0, as the process passes: codes and ids come from the kernel.
    Settings s;
    // All 300 rooms come from one address on different ports and at the same time of 1000, so the
    // limits per address and the burst must lie above 300.
    s.max_rooms_per_ip = 1000;
    s.max_clients_per_ip = 1000;
    s.control_burst = 1000;
    Server live(s, 0);
    std::set<std::string> codes;
    std::set<uint64_t> ids;
    for (uint16_t i = 1; i <= 300; ++i) {
        std::vector<OutgoingDatagram> out;
        live.handle_datagram(ep(10, 0, 0, 1, i), encode_host_room(host_message(i)), 1000, out);
        ASSERT_EQ(out.size(), 1u);
        // Copies the decoded state out of the temporary, which is gone at the end of this line.
        const RoomState state = *decode_room_state(out[0].bytes);
        ASSERT_EQ(state.status, ReplyCode::ok);
        ASSERT_EQ(state.room_code.size(), 6u);
        ASSERT_EQ(normalize_room_code(state.room_code), state.room_code);
        for (char c : state.room_code) ASSERT_NE(ROOM_CODE_ALPHABET.find(c), std::string_view::npos);
        ASSERT_EQ(state.room_id & 1, 1u);
        codes.insert(state.room_code);
        ids.insert(state.room_id);
    }
    EXPECT_EQ(codes.size(), 300u);
    EXPECT_EQ(ids.size(), 300u);
    // A repeated code would have cost a further draw, so 300 codes and 300 ids make exactly 600
    // only if no attempt collided.
    EXPECT_EQ(live.rng().draws(), 600u) << "one draw per code and one per id";
    // The seeded sequence of the fixture does not reappear.
    std::mt19937_64 seeded(42);
    EXPECT_FALSE(codes.contains(make_room_code(seeded())));
}

// A room needs space for the host and one more, so 0 and 1 are stored as 2. There is no upper
// correction: 200 stays 200.
TEST_F(RoomsTest, CapacityIsRaisedToTwoAndOtherwiseKept) {
    const struct {
        uint8_t asked, stored;
    } cases[] = {{0, 2}, {1, 2}, {2, 2}, {200, 200}};
    for (const auto& c : cases) {
        // A fresh server for each case, so the first message from HOST creates a room and the
        // second one updates it.
        make();
        HostRoom m = host_message(7);
        m.max_players = c.asked;
        const auto state = host(HOST, m);
        ASSERT_TRUE(state);
        EXPECT_EQ(room(state->room_code).max_players, c.stored) << int(c.asked);
        // The same rule holds for an update.
        ASSERT_TRUE(host(HOST, m));
        EXPECT_EQ(room(state->room_code).max_players, c.stored) << int(c.asked);
    }
}

// A room may be created with its game already running. It then goes through the same counting as a
// lobby that closes later: start time, totals, mode and map are booked with the creation.
TEST_F(RoomsTest, RoomAnnouncedClosedCountsItsGameAtOnceAndCannotBeJoined) {
    const uint64_t version_before = server->stats_version();
    HostRoom m = host_message(7, RoomFlags::public_ | RoomFlags::has_password);
    m.password_hash = 99;
    m.mode = 1;
    m.map = "Dunes";
    const auto state = host(HOST, m);
    ASSERT_TRUE(state);
    const Room& r = room(state->room_code);
    EXPECT_TRUE(r.game_started);
    EXPECT_EQ(r.game_started_ms, now);
    EXPECT_EQ(r.password_hash, 99u);
    EXPECT_EQ(server->stats().total, 1u);
    EXPECT_EQ(server->stats().modes[1], 1u);
    EXPECT_EQ(server->stats().maps.at("Dunes"), 1u);
    EXPECT_TRUE(server->stats_dirty());
    EXPECT_NE(server->stats_version(), version_before);
    EXPECT_EQ(server->rooms().tallies().games_running, 1u);
    // The room carries the public flag, but this tally leaves it out because it is not open, and
    // so does the list.
    EXPECT_EQ(server->rooms().tallies().public_rooms, 0u);
    EXPECT_TRUE(server->rooms().listable().empty());

    JoinRoom j = join_message(11, state->room_code);
    // The right password is given, so the refusal can come just from the room being closed.
    j.password_hash = 99;
    const auto reply = join(M1, j);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, ReplyCode::room_closed);
}

// The stored value follows the flag and not the message. The value 77 is sent in each of the three
// announcements and is kept in the second alone, where has_password is set.
TEST_F(RoomsTest, PasswordValueIsKeptOnlyWithThePasswordFlag) {
    HostRoom m = host_message(7);
    m.password_hash = 77;
    const auto state = host(HOST, m);
    ASSERT_TRUE(state);
    const std::string code = state->room_code;
    EXPECT_EQ(room(code).password_hash, 0u);
    JoinRoom j = join_message(11, code);
    j.password_hash = 12345;
    const auto reply = join(M1, j);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, ReplyCode::ok) << "joins need no password";

    m.flags |= RoomFlags::has_password;
    ASSERT_TRUE(host(HOST, m));
    EXPECT_EQ(room(code).password_hash, 77u);
    // The complement is computed as an int, so it is cast back to the width of the flags. The
    // message still carries 77, yet the stored value must return to 0.
    m.flags &= static_cast<uint8_t>(~RoomFlags::has_password);
    ASSERT_TRUE(host(HOST, m));
    EXPECT_EQ(room(code).password_hash, 0u);
}

// An update replaces what the host announces, such as title, map, mode and flags. Code, id,
// creation time, next slot and game version stay as they were at creation.
TEST_F(RoomsTest, HostUpdateChangesTheAnnouncementButNotTheRoomsIdentity) {
    settings.verbose = true;
    make();
    const auto created = host(HOST, host_message(7));
    ASSERT_TRUE(created);
    const std::string code = created->room_code;
    join_ok(M1, 11, code);
    // A copy, because the reference from room() would show the updated values and the comparisons
    // would prove nothing.
    const Room before = room(code);
    const ServerCounters counters_before = server->counters();
    const size_t log_before = log.size();
    // Separates the time of the update from that of the join, so the checks on last_seen_ms can
    // tell a refreshed member from an untouched one.
    advance(5000);

    // Drops the public flag and adds the bit 0x80, which must be stored as sent.
    HostRoom m = host_message(7, RoomFlags::open | 0x80);
    m.game_version = 2;
    m.mode = 2;
    m.player_count = 3;
    m.max_players = 6;
    m.title = "new title";
    m.map = "new map";
    m.details = "details";
    m.private_endpoints = {ep(192, 168, 0, 7, 6000)};
    const auto state = host(HOST, m);
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, ReplyCode::ok);
    EXPECT_EQ(state->room_code, code);
    EXPECT_EQ(state->room_id, created->room_id);
    ASSERT_EQ(state->members.size(), 1u);
    EXPECT_EQ(state->members[0].slot, 1);
    EXPECT_EQ(state->members[0].endpoint, M1);

    const Room& r = room(code);
    EXPECT_EQ(r.flags, RoomFlags::open | 0x80);
    EXPECT_EQ(r.mode, 2);
    EXPECT_EQ(r.player_count, 3);
    EXPECT_EQ(r.max_players, 6);
    EXPECT_EQ(r.title, "new title");
    EXPECT_EQ(r.map, "new map");
    EXPECT_EQ(r.details, "details");
    // The update asked for version 2; the room keeps the version it was created with.
    EXPECT_EQ(r.game_version, before.game_version);
    EXPECT_EQ(r.room_id, before.room_id);
    EXPECT_EQ(r.created_ms, before.created_ms);
    EXPECT_EQ(r.next_slot, before.next_slot);
    EXPECT_EQ(r.members[0].private_endpoints, m.private_endpoints);
    EXPECT_EQ(r.members[0].last_seen_ms, now);
    // The host's message is a sign of life for the host alone, so the other member's time must not
    // move.
    EXPECT_EQ(r.members[1].last_seen_ms, before.members[1].last_seen_ms);

    EXPECT_EQ(server->counters().rooms_created, counters_before.rooms_created);
    EXPECT_EQ(server->counters().joins, counters_before.joins);
    EXPECT_EQ(log.size(), log_before) << "updates are not logged";
    EXPECT_EQ(server->rooms().tallies().public_rooms, 0u) << "no longer public";
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

TEST_F(RoomsTest, PlayerHousesFollowTheLobbyOnly) {
    HostRoom m = host_message(7);
    m.player_houses = {0, 1};
    const auto state = host(HOST, m);
    ASSERT_TRUE(state);
    // Stays valid through the test because the room is not removed, and shows the houses after
    // each update below.
    const Room& r = room(state->room_code);

    m.player_houses.clear();
    host(HOST, m);
    EXPECT_EQ(r.player_houses, (std::vector<uint8_t>{0, 1})) << "an empty list keeps the houses";

    // The update that starts the game still brings its houses, and they are counted.
    m.flags = RUNNING;
    // Starting the game and setting the houses arrive in one message, so the houses must be stored
    // before the game is counted. In the other order the statistics would count the old 0 and 1.
    m.player_houses = {1, 1, 5};
    host(HOST, m);
    EXPECT_EQ(r.player_houses, (std::vector<uint8_t>{1, 1, 5}));
    EXPECT_EQ(server->stats().houses[1], 2u);
    // The two ones are tallied at index 1 and the 5 at index 3, so a house value is not always its
    // own index in the statistics.
    EXPECT_EQ(server->stats().houses[3], 1u);

    m.player_houses = {0};
    host(HOST, m);
    EXPECT_EQ(r.player_houses, (std::vector<uint8_t>{1, 1, 5})) << "houses are fixed once started";
}

// The start is booked at the first change from open to closed and remembered in the room. Opening
// and closing again may change the list, but not the totals, the version or the start time.
TEST_F(RoomsTest, GameIsCountedOnceWhenOpenIsCleared) {
    const std::string code = open_room(HOST, 7);
    EXPECT_EQ(server->stats().total, 0u);
    host(HOST, host_message(7, RUNNING));
    EXPECT_EQ(server->stats().total, 1u);
    EXPECT_TRUE(server->stats_dirty());
    // Taken after the game was counted, so a second count would show as a changed version.
    const uint64_t version = server->stats_version();
    const uint64_t started_ms = room(code).game_started_ms;
    EXPECT_EQ(server->rooms().tallies().games_running, 1u);
    EXPECT_EQ(server->rooms().tallies().lobbies_open, 0u);

    // Reopened: listed and joinable again, still a running game, not counted again.
    advance(1000);
    host(HOST, host_message(7, LOBBY));
    EXPECT_EQ(server->rooms().listable().size(), 1u);
    join_ok(M1, 11, code);
    host(HOST, host_message(7, RUNNING));
    EXPECT_EQ(server->stats().total, 1u);
    EXPECT_EQ(server->stats_version(), version);
    // The first start is kept, so the length added at removal covers the game from there and not
    // from the last closing.
    EXPECT_EQ(room(code).game_started_ms, started_ms);
    EXPECT_EQ(server->rooms().tallies().games_running, 1u);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

// The length is taken from the start of the game to the removal of its room. For 59999 ms that
// gives 59 seconds, while 10000 ms adds neither a game nor a duration.
TEST_F(RoomsTest, RemovalAddsTheLengthOfAStartedGame) {
    const struct {
        uint64_t ran_ms;
        uint64_t timed_games, duration_s;
    } cases[] = {
        {10000, 0, 0},   // under 30 s: not timed, yet the statistics changed
        {45000, 1, 45},
        {59999, 1, 59},  // whole seconds, rounded down
    };
    for (const auto& c : cases) {
        make();
        open_room(HOST, 7, RUNNING);
        // Creating the running room has already made the statistics dirty. Marking them saved and
        // noting the version leaves the removal as the one cause of the changes checked below.
        server->mark_stats_saved();
        const uint64_t version = server->stats_version();
        advance(c.ran_ms);
        leave(HOST, 7);
        EXPECT_TRUE(server->rooms().empty());
        EXPECT_EQ(server->stats().timed_games, c.timed_games) << c.ran_ms;
        EXPECT_EQ(server->stats().duration_s, c.duration_s) << c.ran_ms;
        EXPECT_TRUE(server->stats_dirty()) << c.ran_ms;
        EXPECT_NE(server->stats_version(), version) << c.ran_ms;
    }
}

// An endpoint belongs to one room at a time, so a member that hosts is first taken out of its
// room. This happens before the limits are looked at, as the refused case at the end shows.
TEST_F(RoomsTest, MemberThatHostsLeavesItsRoomFirst) {
    settings.verbose = true;
    make();
    const std::string first = open_room(HOST, 7);
    join_ok(M1, 11, first);
    join_ok(M2, 12, first);
    log.clear();

    const auto state = host(M2, host_message(12));
    ASSERT_TRUE(state);
    ASSERT_EQ(state->status, ReplyCode::ok);
    ASSERT_EQ(log.size(), 2u);
    EXPECT_EQ(log[0], "room " + first + ": player 2 became a host");
    EXPECT_EQ(log[1], "room " + state->room_code + " opened (public); rooms 2");
    // The host and player 1 remain; the endpoint of player 2 now leads to its own room.
    EXPECT_EQ(room(first).members.size(), 2u);
    EXPECT_EQ(server->rooms().member_ref(M2)->room_code, state->room_code);
    EXPECT_EQ(client_of(M2).memberships, 1);
    EXPECT_EQ(client_of(M2).hosted_rooms, 1);
    EXPECT_EQ(bookkeeping_fault(*server), "");

    // Refused: the member has still left its room and is in no room at all.
    settings.max_rooms = 1;
    make();
    // Fills the server, whose limit is now one room, so the member's attempt to host below must be
    // refused.
    const std::string only = open_room(HOST, 7);
    join_ok(M1, 11, only);
    const auto refused = host(M1, host_message(11));
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, ReplyCode::server_full);
    EXPECT_EQ(room(only).members.size(), 1u);
    EXPECT_FALSE(server->rooms().member_ref(M1));
    EXPECT_EQ(client_of(M1).memberships, 0);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

// The address is added to the lines for opening and joining. The lines for leaving and closing
// stay without it even when log_ips is set.
TEST_F(RoomsTest, EventLinesCarryTheAddressOnlyWithLogIps) {
    for (const bool log_ips : {false, true}) {
        settings.verbose = true;
        settings.log_ips = log_ips;
        make();
        log.clear();
        HostRoom m = host_message(7, LOBBY | RoomFlags::has_password);
        m.password_hash = 5;
        const auto state = host(HOST, m);
        ASSERT_TRUE(state);
        const std::string code = state->room_code;
        JoinRoom j = join_message(11, code);
        j.password_hash = 5;
        ASSERT_TRUE(join(M1, j));
        leave(M1, 11);
        open_room(M2, 12, RoomFlags::open);
        leave(HOST, 7);

        const std::string host_ip = log_ips ? " [10.0.0.1]" : "";
        const std::string m1_ip = log_ips ? " [10.0.0.2]" : "";
        const std::string m2_ip = log_ips ? " [10.0.0.3]" : "";
        ASSERT_EQ(log.size(), 5u) << log_ips;
        EXPECT_EQ(log[0], "room " + code + " opened (public, password); rooms 1" + host_ip);
        EXPECT_EQ(log[1], "room " + code + ": player 1 joined (2 in)" + m1_ip);
        EXPECT_EQ(log[2], "room " + code + ": player 1 left");
        EXPECT_EQ(log[3].substr(0, 5), "room ");
        // The code of this room was not kept, so the line is checked around it: five characters of
        // "room " and six of the code put the rest at position 11.
        EXPECT_EQ(log[3].substr(11), " opened (private); rooms 2" + m2_ip);
        EXPECT_EQ(log[4], "room " + code + " closed by its host; rooms 1");
    }

    // With verbose off, log_ips alone must not bring out a line, though opening, joining and
    // closing all take place.
    settings.verbose = false;
    settings.log_ips = true;
    make();
    log.clear();
    const std::string code = open_room(HOST, 7);
    join_ok(M1, 11, code);
    leave(HOST, 7);
    EXPECT_TRUE(log.empty());
}

// The old room still holds an entry with the host's endpoint after the host has left. Its removal
// must not release that entry a second time, since the endpoint by then stands for another room.
TEST_F(RoomsTest, RemovingARoomLeftByItsHostSparesTheHostsNewMembership) {
    const std::string old_room = open_room(HOST, 7);
    join_ok(M1, 11, old_room);
    host(HOST, host_message(7, RUNNING));
    leave(HOST, 7);
    ASSERT_TRUE(room(old_room).host_gone);

    // The same endpoint hosts again, then the old game ends with its last member.
    const std::string new_room = open_room(HOST, 8);
    leave(M1, 11);
    EXPECT_FALSE(server->rooms().contains(old_room));
    // If the removal had gone by the endpoint alone, the new room's index entry would be gone and
    // the address's tallies would have dropped to 0.
    ASSERT_TRUE(server->rooms().member_ref(HOST));
    EXPECT_EQ(server->rooms().member_ref(HOST)->room_code, new_room);
    EXPECT_EQ(client_of(HOST).memberships, 1);
    EXPECT_EQ(client_of(HOST).hosted_rooms, 1);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

// Calls the server directly, without a datagram, with targets that do not fit: slot 0 is the
// host's, whose departure takes another path, slot 9 was not given out, and no room has the code
// ZZZZZZ. Such calls must leave members, rooms and tallies as they are.
TEST_F(RoomsTest, MemberLeftIgnoresTheHostSlotAndUnknownSlots) {
    const std::string code = open_room(HOST, 7);
    join_ok(M1, 11, code);
    server->member_left(room(code), 0, "left");
    server->member_left(room(code), 9, "left");
    EXPECT_EQ(room(code).members.size(), 2u);
    server->close_room("ZZZZZZ", "expired (too old)");
    EXPECT_EQ(server->rooms().size(), 1u);
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

}  // namespace
}  // namespace quorvane::testing
