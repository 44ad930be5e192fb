// The once-a-second expiry: silent members, silent hosts, rooms that are too
// old, and the pruning of client records, all with strict limits.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "core/state_capture.hpp"
#include "server_fixture.hpp"

namespace quorvane::testing {
namespace {

// Verbose rooms of one host (slot 0, session 100) and joiners (slot i, session
// 100 + i), with the timeouts chosen per test.
struct ExpiryFixture : ServerFixture {
    std::vector<Endpoint> members;
    std::string code;

    ExpiryFixture(int32_t host_timeout_s, int32_t member_timeout_s, int32_t max_age_h = 12) {
        settings.verbose = true;
        settings.room_idle_timeout = host_timeout_s;
        settings.member_timeout = member_timeout_s;
        settings.room_max_age_hours = max_age_h;
        make();
    }

    HostRoom announcement(bool open) const {
        HostRoom h;
        h.session = 100;
        h.game_version = 1;
        h.flags = static_cast<uint8_t>(RoomFlags::public_ | (open ? RoomFlags::open : 0));
        h.max_players = 8;
        return h;
    }

    bool open_room(int joiners) {
        members = {ep(10, 0, 0, 1, 1000)};
        const auto state = host(members[0], announcement(true));
        if (!state || state->status != ReplyCode::ok) return false;
        code = state->room_code;
        for (int i = 1; i <= joiners; ++i) {
            members.push_back(ep(10, 0, 1, static_cast<uint8_t>(i), 2000));
            JoinRoom j;
            j.session = 100 + static_cast<uint64_t>(i);
            j.game_version = 1;
            j.join_code = code;
            const auto reply = join(members.back(), j);
            if (!reply || reply->result != ReplyCode::ok) return false;
        }
        return true;
    }

    void start_game() { host(members[0], announcement(false)); }
    // A HostRoom update refreshes the host; a relay datagram refreshes a member.
    void host_speaks() { host(members[0], announcement(false)); }
    void member_speaks(size_t i, uint8_t to_slot = 0) {
        send(members[i], encode_relay_send(100 + i, to_slot, std::vector<uint8_t>{1}));
    }

    bool has_room() const { return server->rooms().contains(code); }
    bool attached(size_t i) const { return server->rooms().member_ref(members[i]).has_value(); }
    bool logged(const std::string& line) const { return std::find(log.begin(), log.end(), line) != log.end(); }
};

TEST(Expiry, AMemberSilentForExactlyTheLimitStaysAMillisecondMoreGoes) {
    ExpiryFixture f(3600, 60);
    ASSERT_TRUE(f.open_room(1));
    const uint64_t joined = f.now;
    f.now = joined + 60000;
    f.tick();
    EXPECT_TRUE(f.attached(1));
    f.now = joined + 60001;
    f.tick();
    EXPECT_FALSE(f.attached(1));
    EXPECT_TRUE(f.logged("room " + f.code + ": player 1 timed out"));
    EXPECT_EQ(f.server->rooms().at(f.code).members.size(), 1u);
    EXPECT_EQ(f.server->clients().find(f.members[1].address)->memberships, 0);
}

TEST(Expiry, AMemberThatOnlyReceivesTimesOut) {
    ExpiryFixture f(3600, 60);
    ASSERT_TRUE(f.open_room(1));
    f.now += 30000;
    f.host_speaks();
    f.send(f.members[0], encode_relay_send(100, 1, std::vector<uint8_t>{1}));  // to the member
    f.now += 30001;
    f.tick();
    EXPECT_FALSE(f.attached(1));
    EXPECT_TRUE(f.attached(0));
}

TEST(Expiry, ASilentHostClosesItsLobby) {
    ExpiryFixture f(60, 3600);
    ASSERT_TRUE(f.open_room(1));
    const uint64_t created = f.now;
    f.now = created + 30000;
    f.member_speaks(1);
    f.now = created + 60000;
    f.tick();
    EXPECT_TRUE(f.has_room());
    f.now = created + 60001;
    f.tick();
    EXPECT_FALSE(f.has_room());
    EXPECT_TRUE(f.logged("room " + f.code + " expired (host silent); rooms 0"));
    EXPECT_EQ(f.server->rooms().players(), 0u);
}

TEST(Expiry, ASilentHostLetsItsRunningGameGoOnUntilTheLastMemberTimesOut) {
    ExpiryFixture f(60, 90);
    ASSERT_TRUE(f.open_room(2));
    f.start_game();
    const uint64_t host_seen = f.now;
    f.now = host_seen + 60001;
    f.member_speaks(1);
    f.member_speaks(2);
    f.tick();
    ASSERT_TRUE(f.has_room());
    EXPECT_TRUE(f.server->rooms().at(f.code).host_gone);
    EXPECT_FALSE(f.attached(0));
    EXPECT_TRUE(f.logged("room " + f.code + ": the host left (expired (host silent)); the game goes on with 2"));

    // The departed host's entry is never tested again; members time out one by one.
    const uint64_t second_seen = f.now + 10000;
    f.now = second_seen;
    f.member_speaks(2, 1);
    f.now = second_seen - 10000 + 90001;
    f.tick();
    EXPECT_FALSE(f.attached(1));
    EXPECT_TRUE(f.has_room());
    f.now = second_seen + 90001;
    f.tick();
    EXPECT_FALSE(f.has_room());
    EXPECT_TRUE(f.logged("room " + f.code + " empty (its host had left); rooms 0"));
}

TEST(Expiry, ARoomTooOldGoesHoweverActive) {
    ExpiryFixture f(60, 60, 1);
    ASSERT_TRUE(f.open_room(1));
    const uint64_t created = f.now;
    for (uint64_t t = created + 50000; t <= created + 3600000; t += 50000) {
        f.now = t;
        f.host_speaks();
        f.member_speaks(1);
        f.tick();
    }
    f.now = created + 3600000;
    f.tick();
    ASSERT_TRUE(f.has_room());
    f.now = created + 3600001;
    f.host_speaks();
    f.member_speaks(1);
    f.tick();
    EXPECT_FALSE(f.has_room());
    EXPECT_TRUE(f.logged("room " + f.code + " expired (too old); rooms 0"));
}

TEST(Expiry, ASilentHostHidesASilentMemberUntilTheNextTick) {
    ExpiryFixture f(60, 60);
    ASSERT_TRUE(f.open_room(2));
    f.start_game();
    f.now += 60001;
    f.member_speaks(1);  // member 2 and the host are both silent
    f.tick();
    ASSERT_TRUE(f.has_room());
    EXPECT_TRUE(f.server->rooms().at(f.code).host_gone);
    EXPECT_TRUE(f.attached(2));
    f.now += 1000;
    f.tick();
    EXPECT_FALSE(f.attached(2));
    EXPECT_TRUE(f.attached(1));
}

// The scan only sorts rooms into lists; the removals run list by list (timed-out
// members, then rooms too old, then silent hosts), whatever the rooms' key order.
TEST(Expiry, RemovalsRunListByListNotRoomByRoom) {
    ExpiryFixture f(60, 60, 1);
    std::vector<std::string> codes;
    for (uint8_t i = 1; i <= 3; ++i) {
        HostRoom h = f.announcement(true);
        h.flags = RoomFlags::open;  // private: not in the room list index, whose key is created_ms
        const auto state = f.host(ep(10, 0, 0, i, 1000), h);
        ASSERT_TRUE(state && state->status == ReplyCode::ok);
        JoinRoom j = join_message(200 + i, state->room_code);
        ASSERT_EQ(f.join(ep(10, 0, 1, i, 2000), j)->result, ReplyCode::ok);
        codes.push_back(state->room_code);
    }
    std::sort(codes.begin(), codes.end());  // the scan's order

    // The first room in key order has a silent host, the second is too old, the
    // last has a silent member; everything else has just been heard from.
    const uint64_t t = 10000000;
    StateImage image = capture_state(*f.server);  // its rooms in ascending code
    ASSERT_EQ(image.rooms.size(), codes.size());
    std::vector<Room>& records = image.rooms;
    for (Room& room : records) {
        room.created_ms = t - 1000;
        for (Member& m : room.members) m.last_seen_ms = t;
    }
    records[0].members[0].last_seen_ms = t - 60001;
    records[1].created_ms = t - 3600001;
    records[2].members[1].last_seen_ms = t - 60001;
    // The rooms come back with those stamps in a fresh server, every index rebuilt from them.
    f.make();
    restore_state(*f.server, std::move(image), t);
    ASSERT_EQ(f.server->rooms().size(), codes.size());
    ASSERT_EQ(bookkeeping_fault(*f.server), "");
    f.log.clear();
    f.server->tick(t);

    EXPECT_EQ(f.log, (std::vector<std::string>{
                         "room " + codes[2] + ": player 1 timed out",
                         "room " + codes[1] + " expired (too old); rooms 2",
                         "room " + codes[0] + " expired (host silent); rooms 1",
                     }));
    EXPECT_EQ(bookkeeping_fault(*f.server), "");
}

TEST(Expiry, IdleClientRecordsArePrunedAfterMoreThanTwoMinutes) {
    ExpiryFixture f(3600, 3600);
    f.settings.control_burst = 1;
    f.make();
    const Endpoint idle = ep(10, 0, 9, 9, 1000);
    f.send(idle, {0x51, 0x56, 0x4E, 0x52, 10, 1});
    const uint64_t seen = f.now;
    f.now = seen + 120000;
    f.tick();
    ASSERT_NE(f.server->clients().find(idle.address), nullptr);
    f.now = seen + 120001;
    f.tick();
    EXPECT_EQ(f.server->clients().find(idle.address), nullptr);
    EXPECT_EQ(f.server->clients().idle_count(), 0u);
    // It comes back with a fresh, full control bucket.
    f.send(idle, {0x51, 0x56, 0x4E, 0x52, 10, 1});
    EXPECT_EQ(f.server->counters().rate_limited, 0u);
}

TEST(Expiry, RecordsWithSomethingInTheServerStayHoweverSilent) {
    ExpiryFixture f(3600, 3600);
    ASSERT_TRUE(f.open_room(1));
    const uint64_t seen = f.now;
    f.now = seen + 3000000;
    f.tick();
    ASSERT_NE(f.server->clients().find(f.members[0].address), nullptr);
    ASSERT_NE(f.server->clients().find(f.members[1].address), nullptr);
    // Once their room expires, the same tick prunes both silent records.
    f.now = seen + 3600001;
    f.tick();
    EXPECT_FALSE(f.has_room());
    EXPECT_TRUE(f.server->clients().empty());
    EXPECT_EQ(f.server->clients().idle_count(), 0u);
}

TEST(Expiry, TickKeepsTheClockBookkeeping) {
    ExpiryFixture f(60, 60);
    f.server->tick(7000);
    EXPECT_TRUE(f.server->has_first_seen());
    EXPECT_EQ(f.server->first_seen_ms(), 7000u);
    f.server->tick(5000);
    EXPECT_EQ(f.server->first_seen_ms(), 7000u);
    EXPECT_EQ(f.server->latest_ms(), 7000u);
}

// An expiry in slices: begin_tick fixes the rooms that may be due, and a
// datagram that reaches one of them before housekeeping has finds it as the
// whole tick would have left it.
TEST(ExpiryInSlices, ADueRoomThatADatagramReachesIsAlreadyGone) {
    ExpiryFixture f(60, 3600);
    ASSERT_TRUE(f.open_room(1));
    f.now += 60001;
    ASSERT_TRUE(f.server->begin_tick(f.now));
    ASSERT_TRUE(f.has_room());  // not yet removed
    EXPECT_TRUE(f.send(f.members[1], encode_relay_send(101, 0, std::vector<uint8_t>{1})).empty());
    EXPECT_FALSE(f.has_room());
    JoinRoom j;
    j.session = 300;
    j.game_version = 1;
    j.join_code = f.code;
    const auto reply = f.join(ep(10, 0, 2, 1, 3000), j);
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->result, ReplyCode::room_not_found);
    // The line of the removal comes once, when housekeeping is done, with the count the tick would give.
    while (f.server->housekeeping(1)) {
    }
    EXPECT_EQ(std::count(f.log.begin(), f.log.end(), "room " + f.code + " expired (host silent); rooms 0"), 1);
    EXPECT_EQ(bookkeeping_fault(*f.server), "");
}

TEST(ExpiryInSlices, ARoomThatIsNotDueYetStaysInPlayWhenADatagramReachesIt) {
    ExpiryFixture f(60, 3600);
    ASSERT_TRUE(f.open_room(0));
    const uint64_t opened = f.now;
    f.now = opened + 30000;
    f.host_speaks();  // the room stays where its first stamp put it in the schedule
    f.now = opened + 60001;
    ASSERT_TRUE(f.server->begin_tick(f.now));
    ASSERT_TRUE(f.server->rooms().awaiting_expiry(f.server->rooms().at(f.code)));
    const auto state = f.host(f.members[0], f.announcement(true));
    ASSERT_TRUE(state);
    EXPECT_EQ(state->status, ReplyCode::ok);
    EXPECT_FALSE(f.server->rooms().awaiting_expiry(f.server->rooms().at(f.code)));
    while (f.server->housekeeping(1)) {
    }
    EXPECT_TRUE(f.has_room());
    f.now = opened + 60001 + 60001;
    f.tick();
    EXPECT_FALSE(f.has_room());
    EXPECT_EQ(bookkeeping_fault(*f.server), "");
}

TEST(ExpiryInSlices, AMassExpirysLinesComeInTheRulesOrderAcrossChunksOfTheirStorage) {
    // More rooms than two chunks of kept lines (4096 each), so that the merge
    // takes lines from several chunks and frees each chunk once it is written.
    constexpr int ROOMS = 9000;
    ExpiryFixture f(60, 3600);
    f.settings.max_rooms = ROOMS;
    f.settings.reply_total_kbps = 0;
    f.settings.reply_prefix_kbps = 0;
    f.make();
    for (int i = 0; i < ROOMS; ++i) {
        const Endpoint host = ep(10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>(i >> 8), static_cast<uint8_t>(i), 1000);
        const auto state = f.host(host, f.announcement(true));
        ASSERT_TRUE(state && state->status == ReplyCode::ok) << "room " << i;
    }
    f.log.clear();
    f.now += 60001;
    ASSERT_TRUE(f.server->begin_tick(f.now));
    for (int slices = 0; f.server->housekeeping(7); ++slices) ASSERT_LT(slices, 100 * ROOMS);

    const std::string tail = " expired (host silent); rooms ";
    std::vector<std::string> codes;
    for (const std::string& line : f.log) {
        const size_t at = line.find(tail);
        ASSERT_NE(at, std::string::npos) << line;
        EXPECT_EQ(line.substr(at + tail.size()), std::to_string(ROOMS - 1 - codes.size())) << line;
        codes.push_back(line.substr(5, at - 5));  // after "room "
    }
    EXPECT_EQ(codes.size(), static_cast<size_t>(ROOMS));
    EXPECT_TRUE(std::is_sorted(codes.begin(), codes.end()));
    EXPECT_EQ(std::adjacent_find(codes.begin(), codes.end()), codes.end());
    EXPECT_TRUE(f.server->rooms().empty());
    EXPECT_EQ(bookkeeping_fault(*f.server), "");
}

}  // namespace
}  // namespace quorvane::testing
