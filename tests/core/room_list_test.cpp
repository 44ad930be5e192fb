// The room list: pages of the public lobbies, newest first, what is never
// listed, the player count shown, and the index kept through room changes.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "core/server_fixture.hpp"

namespace quorvane::testing {
namespace {

// Both flags are needed for a room to be listed: the tests below drop one or the other and the
// room leaves the list. Rooms opened through open_room() get this pair unless a test passes other
// flags.
constexpr uint8_t LOBBY = RoomFlags::public_ | RoomFlags::open;
const Endpoint ASKER = ep(10, 9, 9, 9, 4000);

Endpoint host_endpoint(uint32_t i) { return Endpoint{0x0B000000u + i, 5000}; }

// Settings take effect through make(), which starts again with an empty server, so a test that
// changes them does so first and opens its rooms afterwards. Tests that need no special settings
// use the server the fixture already holds.
struct RoomListTest : ::testing::Test, ServerFixture {
    // Opens a room from host number `i` (a distinct address each) and returns its code.
    std::string open_room(uint32_t i, uint8_t flags = LOBBY) {
        // The session follows from the host number, so a test can later speak for the same host:
        // room 1 is updated with session 1001. A different session from that endpoint would not be
        // taken as an update.
        HostRoom m = host_message(1000 + i, flags);
        m.title = "room " + std::to_string(i);
        const auto state = host(host_endpoint(i), m);
        EXPECT_TRUE(state && state->status == ReplyCode::ok);
        return state ? state->room_code : std::string{};
    }
    // A missing reply is recorded as a failure and replaced by an empty list, so the caller can go
    // on without testing for it.
    RoomList page(uint16_t start) {
        const auto reply = list(ASKER, start);
        EXPECT_TRUE(reply);
        return reply ? *reply : RoomList{};
    }
    // Keeps the order of the reply, so comparing two results checks the sorting as well as the
    // contents.
    static std::vector<std::string> codes(const RoomList& l) {
        std::vector<std::string> out;
        for (const RoomListEntry& e : l.rooms) out.push_back(e.room_code);
        return out;
    }
};

// A start beyond the end is no error: the reply still comes, with the region, and repeats the
// requested start of 7 so that the asker can match it to its request.
TEST_F(RoomListTest, EmptyServerAnswersWithAnEmptyPage) {
    settings.region = "EU";
    make();
    const RoomList l = page(7);
    EXPECT_EQ(l.region, "EU");
    EXPECT_EQ(l.total_rooms, 0);
    EXPECT_EQ(l.start, 7);
    EXPECT_TRUE(l.rooms.empty());
}

// With 20 rooms and 16 to a page, the first page holds positions 0 to 15 and the second the
// remaining 4. The total stays 20 on both pages, since it counts the list and not the page.
TEST_F(RoomListTest, PagesRunNewestFirstAndEndCleanly) {
    std::vector<std::string> created;  // oldest first
    for (uint32_t i = 0; i < 20; ++i) {
        created.push_back(open_room(i));
        // Gives each room its own creation time. Without the pause the rooms would share a
        // millisecond and the exact order expected below would not be determined.
        advance(10);
    }
    const std::vector<std::string> newest_first(created.rbegin(), created.rend());

    const RoomList first = page(0);
    EXPECT_EQ(first.total_rooms, 20);
    EXPECT_EQ(first.start, 0);
    EXPECT_EQ(codes(first), std::vector<std::string>(newest_first.begin(), newest_first.begin() + 16));

    const RoomList second = page(16);
    EXPECT_EQ(second.total_rooms, 20);
    EXPECT_EQ(second.start, 16);
    EXPECT_EQ(codes(second), std::vector<std::string>(newest_first.begin() + 16, newest_first.end()));

    // The first start just past the end, the one after it, and the greatest value the 16-bit field
    // can hold.
    for (const uint16_t start : {uint16_t{20}, uint16_t{21}, uint16_t{65535}}) {
        const RoomList none = page(start);
        EXPECT_EQ(none.total_rooms, 20) << start;
        EXPECT_EQ(none.start, start);
        EXPECT_TRUE(none.rooms.empty()) << start;
    }
    // A page that starts inside the list takes what remains, up to 16.
    EXPECT_EQ(codes(page(5)), std::vector<std::string>(newest_first.begin() + 5, newest_first.end()));
}

// The clock stands still here, so creation time alone cannot tell the 40 rooms apart. Paging must
// still split them into 16, 16 and 8 without repeating or losing one where two pages meet.
TEST_F(RoomListTest, RoomsOfOneMillisecondAreEachListedOnce) {
    std::set<std::string> created;
    for (uint32_t i = 0; i < 40; ++i) created.insert(open_room(i));
    // A multiset keeps duplicates, so a room listed on two pages makes the comparison fail; a
    // plain set would hide it.
    std::multiset<std::string> listed;
    for (const uint16_t start : {uint16_t{0}, uint16_t{16}, uint16_t{32}}) {
        for (const std::string& code : codes(page(start))) listed.insert(code);
    }
    EXPECT_EQ(listed, std::multiset<std::string>(created.begin(), created.end()));
}

TEST_F(RoomListTest, OnlyPublicLobbiesAreListedWithTheirFieldsAsStored) {
    open_room(1, RoomFlags::open);                           // private lobby
    open_room(2, RoomFlags::public_);                        // game running
    open_room(3, RoomFlags::public_ | RoomFlags::has_password);  // running, with password
    // The room is public, open and protected by a password, so the password does not keep it off
    // the list. The extra bit 0x40 must come back unchanged in the entry's flags.
    HostRoom m = host_message(1004, LOBBY | RoomFlags::has_password | 0x40);
    m.password_hash = 5;
    m.game_version = 77;
    m.mode = 2;
    // Two are announced while the host alone is present. The entry shows the larger number, so 2
    // is expected below.
    m.player_count = 2;
    m.max_players = 6;
    m.title = "t";
    m.map = "Canyon";
    m.details = "no rush";
    const auto state = host(host_endpoint(4), m);
    ASSERT_TRUE(state);

    const RoomList l = page(0);
    EXPECT_EQ(l.total_rooms, 1);
    ASSERT_EQ(l.rooms.size(), 1u);
    RoomListEntry expected;
    expected.room_code = state->room_code;
    expected.title = "t";
    expected.map = "Canyon";
    expected.details = "no rush";
    expected.mode = 2;
    expected.player_count = 2;
    expected.max_players = 6;
    expected.flags = LOBBY | RoomFlags::has_password | 0x40;
    expected.game_version = 77;
    EXPECT_EQ(l.rooms[0], expected);
}

// The list is ordered by creation and not by the latest opening: the older room drops out while
// its game runs and returns behind the newer one.
TEST_F(RoomListTest, ReopenedGameIsListedAgainAtItsCreationPlace) {
    const std::string older = open_room(1);
    advance(10);
    const std::string newer = open_room(2);
    ASSERT_TRUE(host(host_endpoint(1), host_message(1001, RoomFlags::public_)));
    EXPECT_EQ(codes(page(0)), (std::vector<std::string>{newer}));
    ASSERT_TRUE(server->rooms().at(older).game_started);

    // Moves the reopening later than both creations. If reopening gave the room a new place, it
    // would now come first and the next check would fail.
    advance(10);
    ASSERT_TRUE(host(host_endpoint(1), host_message(1001, LOBBY)));
    EXPECT_EQ(codes(page(0)), (std::vector<std::string>{newer, older}));
    // Being listed again does not undo the start: the room still counts as a running game.
    EXPECT_EQ(server->rooms().tallies().games_running, 1u);

    // Leaving removes it from the list at once.
    send(host_endpoint(2), encode_leave_room(1002));
    EXPECT_EQ(codes(page(0)), (std::vector<std::string>{older}));
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

// The host counts as present. With 1 announced and two joiners, 3 are shown; with 6 announced and
// the same joiners, 6; with 0 announced and nobody joining, the host alone makes 1.
TEST_F(RoomListTest, PlayerCountIsTheLargerOfAnnouncedAndPresent) {
    const struct {
        uint8_t announced;
        int joiners;
        uint8_t shown;
    } cases[] = {{1, 2, 3}, {6, 2, 6}, {0, 0, 1}};
    for (const auto& c : cases) {
        make();
        HostRoom m = host_message(7);
        m.player_count = c.announced;
        const auto state = host(host_endpoint(0), m);
        ASSERT_TRUE(state);
        for (int i = 0; i < c.joiners; ++i) {
            const auto reply = join(host_endpoint(10 + i), join_message(20 + i, state->room_code));
            ASSERT_TRUE(reply && reply->result == ReplyCode::ok);
        }
        const RoomList l = page(0);
        ASSERT_EQ(l.rooms.size(), 1u);
        EXPECT_EQ(l.rooms[0].player_count, c.shown) << int(c.announced) << " announced";
    }
}

// The total is sent in 16 bits, so 65540 rooms are reported as 65535. The start is not limited by
// that total: from position 65535 there are 65540 - 65535 = 5 rooms left to serve.
TEST_F(RoomListTest, TotalIsCappedWhileDeepPagesStillServe) {
    // Has to exceed the 65540 rooms opened below, or hosting would be refused with server_full
    // before the total reaches its cap.
    settings.max_rooms = 70000;
    make();
    constexpr uint32_t count = 65540;
    std::vector<std::string> created;
    created.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        created.push_back(open_room(i));
        // Eight rooms share a millisecond: numbers 0 to 7 the first, 8 to 15 the next. The five
        // oldest positions therefore fall within the first eight rooms, which is the set checked
        // at the end.
        if (i % 8 == 7) advance(1);
    }
    const RoomList deep = page(65535);
    EXPECT_EQ(deep.total_rooms, 65535);
    EXPECT_EQ(deep.start, 65535);
    ASSERT_EQ(deep.rooms.size(), 5u);
    // The last five positions hold the five oldest rooms (one millisecond's rooms
    // have no fixed order among themselves).
    const std::set<std::string> oldest(created.begin(), created.begin() + 8);
    for (const std::string& code : codes(deep)) EXPECT_TRUE(oldest.contains(code)) << code;
    EXPECT_EQ(bookkeeping_fault(*server), "");
}

// The clock does not move between the requests, so the budget is not refilled and must run out
// before the twentieth. The exact number answered depends on the reply's size, so the test fixes
// just the bounds and the count of refusals.
TEST_F(RoomListTest, RepliesAreChargedToTheServersReplyBudget) {
    settings.reply_total_kbps = 1;  // 1024 bytes a second
    settings.control_burst = 1000;
    make();
    for (uint32_t i = 0; i < 16; ++i) open_room(i);
    int answered = 0;
    const int asked = 20;
    for (int i = 0; i < asked; ++i) {
        if (list(ASKER, 0)) ++answered;
    }
    EXPECT_GE(answered, 1);
    EXPECT_LT(answered, asked);
    EXPECT_EQ(server->counters().rate_limited, static_cast<uint64_t>(asked - answered));
}

// The list index's counts of departing entries, against a plain model:
// entries marked and unmarked in place, others removed and put back, and
// every order among all entries and among those not departing checked.
TEST(ListIndexCounts, OrdersSkipDepartingEntriesThroughMarksRemovalsAndInsertions) {
    ListableIndex index;
    std::vector<ListableIndex::point_iterator> places;
    std::vector<bool> departing(300, false);
    for (uint64_t i = 0; i < departing.size(); ++i) {
        // Three neighbours share the first part of the key, as 297, 298 and 299 share 99, and the
        // second part decides between them. Key order thus equals the order of i, which the checks
        // below rely on.
        places.push_back(index.insert({{i / 3, i}, ListedRoom{std::to_string(i)}}).first);
    }
    uint64_t state = 7;
    auto next = [&state](uint64_t n) {
        // A linear congruential generator with a fixed start, so a failing round can be repeated.
        // The shift drops the low bits, whose periods are short when the modulus is a power of
        // two; next(2) would otherwise just alternate.
        state = state * 6364136223846793005ull + 1442695040888963407ull;
        return static_cast<size_t>((state >> 33) % n);
    };
    // Turns the end iterator into a text of its own, so asking past the last entry can be compared
    // like a code and is not dereferenced.
    auto code_at = [&index](size_t order, bool skip_departing) {
        const auto it = index.find_by_order(order, skip_departing);
        return it == index.end() ? std::string("(end)") : it->second.code;
    };
    for (int round = 0; round < 2000; ++round) {
        const size_t i = next(departing.size());
        if (next(4) == 0) {
            // Out and back in under its own key, keeping its mark.
            const ListableKey key = places[i]->first;
            // Erasing ends the life of the stored iterator, which is why the key was copied
            // before. The iterator from the new insertion must replace it, or later rounds would
            // use a dead one.
            index.erase(places[i]);
            places[i] = index.insert({key, ListedRoom{std::to_string(i), departing[i]}}).first;
        } else {
            // The new mark often equals the old one, so setting a mark twice must not change the
            // counts twice.
            departing[i] = next(2) == 0;
            index.set_departing(places[i], departing[i]);
        }
        // The full comparison runs in rounds 0, 97 and so on up to 1940, 21 times in all, with
        // many changes between two checks.
        if (round % 97 != 0) continue;
        // Newest first: the greatest key, entry 299, comes first.
        size_t all = 0;
        size_t staying = 0;
        for (size_t k = departing.size(); k-- > 0;) {
            ASSERT_EQ(code_at(all++, false), std::to_string(k)) << "round " << round;
            if (departing[k]) continue;
            // This position advances just for entries that stay. If 299 is departing and 298 is
            // not, 298 is at order 1 among all entries and at order 0 here.
            ASSERT_EQ(code_at(staying++, true), std::to_string(k)) << "round " << round;
        }
        ASSERT_EQ(index.count(false), all);
        ASSERT_EQ(index.count(true), staying);
        ASSERT_EQ(code_at(staying, true), "(end)");
        ASSERT_EQ(code_at(all, false), "(end)");
    }
}

TEST_F(RoomListTest, MalformedRequestGetsNoReply) {
    open_room(1);
    std::vector<uint8_t> bytes = encode_list_rooms(0);
    bytes.pop_back();
    EXPECT_TRUE(send(ASKER, bytes).empty());
    // The reserved field is not read.
    const auto l = first_to(send(ASKER, encode_list_rooms(0, 0xFFFFFFFFu)), ASKER);
    ASSERT_TRUE(l);
    EXPECT_EQ(decode_room_list(*l)->rooms.size(), 1u);
}

}  // namespace
}  // namespace quorvane::testing
