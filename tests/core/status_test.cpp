// The status report, the counter snapshot and the statistics wrappers of the core.

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>
#include <string>
#include <vector>

#include "fs/replacing_writer.hpp"
#include "protocol/messages.hpp"
#include "core/server.hpp"
#include "core/stats_io.hpp"
#include "server_fixture.hpp"
#include "stats/stats_file.hpp"
#include "version.hpp"

namespace quorvane::testing {
namespace {

// Complete expected text for a server that has seen no rooms, joins or games. Tests compare the
// whole string, so the order of the lines counts as well as their values. There are no top_map_ or
// top_mission_ lines here, because a list with no counted games prints nothing and the report ends
// at timed_games.
const std::string FRESH_REPORT =
    "quorvane-server " + std::string(PROGRAM_VERSION) +
    "\n"
    "status=ok\n"
    "region=\n"
    "full=0\n"
    "protocol=1\n"
    "uptime_s=0\n"
    "rooms=0\n"
    "public_rooms=0\n"
    "clients=0\n"
    "rooms_created=0\n"
    "joins=0\n"
    "refused_joins=0\n"
    "rate_limited=0\n"
    "relay_packets=0\n"
    "relay_bytes=0\n"
    "relay_dropped=0\n"
    "players_online=0\n"
    "lobbies_open=0\n"
    "games_running=0\n"
    "games_today=0\n"
    "games_week=0\n"
    "games_total=0\n"
    "mode_versus=0\n"
    "mode_coop_skirmish=0\n"
    "mode_coop_campaign=0\n"
    "house_valmyre=0\n"
    "house_drossek=0\n"
    "house_ilvari=0\n"
    "house_other=0\n"
    "avg_game_s=0\n"
    "timed_games=0\n";

// Builds a host message with game version 3 and four player slots. A join has to be sent with the
// same version by hand, as LinesAndValuesAfterSomeActivity does. Leaving out the houses sends an
// empty list.
HostRoom room_of(uint64_t session, uint8_t flags, uint8_t mode, const std::string& map,
                 std::vector<uint8_t> houses = {}) {
    HostRoom m;
    m.session = session;
    m.game_version = 3;
    m.flags = flags;
    m.mode = mode;
    m.max_players = 4;
    m.map = map;
    m.player_houses = std::move(houses);
    return m;
}

// Asks through the datagram path, so encoding, dispatch and decoding are tested along with the
// text. Only a single reply addressed to the asker is accepted. Failures come back as marker
// texts, which makes a comparison fail with a readable message instead of reading a reply that
// isn't there.
std::string request_status(ServerFixture& f, const Endpoint& from) {
    const auto out = f.send(from, encode_status_request());
    if (out.size() != 1 || !(out[0].to == from)) return "<no reply>";
    const auto reply = decode_status_reply(out[0].bytes);
    return reply ? reply->text : "<malformed reply>";
}

std::vector<std::string> lines_starting(const std::string& text, const std::string& prefix) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) {
        // A search limited to position 0 accepts the prefix only at the start of the line, so
        // "rooms=" does not match "public_rooms=1".
        if (line.rfind(prefix, 0) == 0) lines.push_back(line);
    }
    return lines;
}

// The "=" ends the key, so "rooms" does not pick up "rooms_created=4". A key that occurs twice
// gives "<missing>" just like an absent one, which catches duplicated lines. For "uptime_s=2" the
// value starts at index 9, one past the eight letters of the key.
std::string value_of(const std::string& text, const std::string& key) {
    const auto lines = lines_starting(text, key + "=");
    return lines.size() == 1 ? lines[0].substr(key.size() + 1) : "<missing>";
}

TEST(StatusReport, AFreshServersFirstDatagramGetsTheEmptyReport) {
    ServerFixture f;
    EXPECT_EQ(request_status(f, ep(10, 0, 0, 9, 4000)), FRESH_REPORT);
}

TEST(StatusReport, LinesAndValuesAfterSomeActivity) {
    ServerFixture f;
    f.settings.region = "EU";
    // Three is the number of rooms still open at the end of this test, which is what makes the
    // report say full=1.
    f.settings.max_rooms = 3;
    f.make();
    const uint8_t pub = RoomFlags::public_, open = RoomFlags::open;
    const Endpoint a = ep(10, 0, 0, 1, 1000), b = ep(10, 0, 0, 2, 1000), c = ep(10, 0, 0, 3, 1000);
    const Endpoint d = ep(10, 0, 0, 4, 1000), e = ep(10, 0, 0, 5, 1000), g = ep(10, 0, 0, 6, 1000);
    const Endpoint h = ep(10, 0, 0, 7, 1000);

    // The first event fixes the start of the uptime: the report at 101500 is 100500 ms later,
    // which is cut to uptime_s=100.
    f.now = 1000;
    const auto lobby = f.host(a, room_of(11, pub | open, 0, "Glade"));
    ASSERT_TRUE(lobby && lobby->status == ReplyCode::ok);
    ASSERT_TRUE(f.host(b, room_of(12, open, 0, "Hidden")));            // private lobby
    // Without the open flag the room counts as a running game from the moment it is hosted. Its
    // four house numbers account for the four house_ lines that show 1.
    ASSERT_TRUE(f.host(c, room_of(13, pub, 1, "Dunes", {0, 1, 2, 5})));  // started at once

    f.now = 2000;
    JoinRoom join;
    join.session = 14;
    join.game_version = 3;
    // The code comes from the host reply for room 11, so this join adds a second client to the
    // public lobby.
    join.join_code = lobby->room_code;
    ASSERT_EQ(f.join(d, join)->result, ReplyCode::ok);
    join.session = 15;
    join.join_code = "ZZZZZZ";
    // The unknown code adds to refused_joins and leaves joins at 1. The sender does not become a
    // client either.
    ASSERT_EQ(f.join(e, join)->result, ReplyCode::room_not_found);

    f.now = 3000;
    // The lobby holds only its host and d, so the packet goes out once. Its 10 payload bytes are
    // what relay_bytes shows.
    EXPECT_EQ(f.send(d, encode_relay_send(14, 0, std::vector<uint8_t>(10, 7))).size(), 1u);
    // One byte more than 16384: nothing is sent on, and the packet adds to relay_dropped but not
    // to relay_packets or relay_bytes.
    EXPECT_TRUE(f.send(d, encode_relay_send(14, 0, std::vector<uint8_t>(16385, 7))).empty());

    f.now = 101000;  // the started game ran 100 s
    // The leave must come before the next host call, because three rooms are already open and
    // max_rooms is 3. It also ends the only timed game: 101000 - 1000 ms gives avg_game_s=100 and
    // timed_games=1.
    EXPECT_TRUE(f.send(c, encode_leave_room(13)).empty());
    ASSERT_TRUE(f.host(g, room_of(16, 0, 2, "Isle")));  // a campaign mission

    f.now = 101500;
    // Rooms 11, 12 and 16 remain, with a, b, d and g as the four clients, while rooms_created
    // still counts room 13. Only room 11 is public. Lobbies 11 and 12 never started, so
    // mode_versus stays 0 and the two games counted are rooms 13 and 16.
    EXPECT_EQ(request_status(f, h),
              "quorvane-server " + std::string(PROGRAM_VERSION) +
                  "\n"
              "status=ok\n"
              "region=EU\n"
              "full=1\n"
              "protocol=1\n"
              "uptime_s=100\n"
              "rooms=3\n"
              "public_rooms=1\n"
              "clients=4\n"
              "rooms_created=4\n"
              "joins=1\n"
              "refused_joins=1\n"
              "rate_limited=0\n"
              "relay_packets=1\n"
              "relay_bytes=10\n"
              "relay_dropped=1\n"
              "players_online=4\n"
              "lobbies_open=2\n"
              "games_running=1\n"
              "games_today=2\n"
              "games_week=2\n"
              "games_total=2\n"
              "mode_versus=0\n"
              "mode_coop_skirmish=1\n"
              "mode_coop_campaign=1\n"
              "house_valmyre=1\n"
              "house_drossek=1\n"
              "house_ilvari=1\n"
              "house_other=1\n"
              "avg_game_s=100\n"
              "timed_games=1\n"
              "top_map_1=1:Dunes\n"
              "top_mission_1=1:Isle\n");

    // The snapshot taken at the same time must agree with the text. Its players field matches both
    // clients and players_online.
    const CounterSnapshot s = f.server->counters_snapshot(f.now);
    EXPECT_EQ(s.uptime_s, 100u);
    EXPECT_EQ(s.rooms, 3u);
    EXPECT_EQ(s.public_rooms, 1u);
    EXPECT_EQ(s.players, 4u);
    EXPECT_EQ(s.relay_packets, 1u);
    EXPECT_EQ(s.relay_bytes, 10u);
    EXPECT_EQ(s.relay_dropped, 1u);
    EXPECT_EQ(s.rooms_created, 4u);
    EXPECT_EQ(s.joins, 1u);
    EXPECT_EQ(s.refused_joins, 1u);
    EXPECT_EQ(s.rate_limited, 0u);
    EXPECT_EQ(s.lobbies_open, 2u);
    EXPECT_EQ(s.games_running, 1u);
}

TEST(StatusReport, UptimeIsZeroBeforeTheFirstTimeAndNeverNegative) {
    ServerFixture f;
    // The server has not been given a time yet, so there is no start to count from and even a
    // large value gives 0.
    EXPECT_EQ(f.server->counters_snapshot(50000).uptime_s, 0u);
    f.server->tick(10000);
    // This time lies before the start at 10000. The result must stop at 0, since the difference
    // would be -1000 ms.
    EXPECT_EQ(f.server->counters_snapshot(9000).uptime_s, 0u);
    // Part seconds are cut off, not rounded: 11999 - 10000 = 1999 ms is 1 s.
    EXPECT_EQ(f.server->counters_snapshot(11999).uptime_s, 1u);
    EXPECT_EQ(value_of(f.server->status_text(12000), "uptime_s"), "2");
}

TEST(StatusReport, MostPlayedListsKeepTenTiesInByteOrder) {
    ServerFixture f;
    GameStats stats;
    // Thirteen maps compete for ten lines, so hotel (3), india (2) and echo (1) drop out. Four
    // maps tie at 5, and "Zulu" leads them because an upper-case Z is a smaller byte than any
    // lower-case letter. An order that ignored case would put it last of the four.
    stats.maps = {{"alpha", 5}, {"bravo", 9}, {"charlie", 5}, {"delta", 12}, {"echo", 1},
                  {"foxtrot", 7}, {"golf", 5}, {"hotel", 3}, {"india", 2}, {"juliet", 8},
                  {"kilo", 4}, {"lima", 6}, {"Zulu", 5}};
    stats.missions = {{"b", 3}, {"a", 3}, {"c", 4}};
    f.server->load_stats(stats);
    const std::string text = f.server->status_text(f.now);
    EXPECT_EQ(lines_starting(text, "top_map_"),
              (std::vector<std::string>{"top_map_1=12:delta", "top_map_2=9:bravo", "top_map_3=8:juliet",
                                        "top_map_4=7:foxtrot", "top_map_5=6:lima", "top_map_6=5:Zulu",
                                        "top_map_7=5:alpha", "top_map_8=5:charlie", "top_map_9=5:golf",
                                        "top_map_10=4:kilo"}));
    EXPECT_EQ(lines_starting(text, "top_mission_"),
              (std::vector<std::string>{"top_mission_1=4:c", "top_mission_2=3:a", "top_mission_3=3:b"}));
    // The map lines come straight after timed_games, the mission lines last.
    EXPECT_NE(text.find("timed_games=0\ntop_map_1=12:delta\n"), std::string::npos);
    // 18 is the length of the expected last line including its newline. Change both together.
    EXPECT_EQ(text.substr(text.size() - 18), "top_mission_3=3:b\n");
}

TEST(StatusReport, MostPlayedListsFollowEveryCountedGame) {
    ServerFixture f;
    const Endpoint asker = ep(10, 0, 0, 9, 1000);
    // Asking before any game makes the server produce empty lists first, so the later answers show
    // that each counted game refreshes them.
    EXPECT_TRUE(lines_starting(request_status(f, asker), "top_").empty());
    ASSERT_TRUE(f.host(ep(10, 0, 0, 1, 1000), room_of(1, 0, 0, "Fjord")));
    EXPECT_EQ(lines_starting(request_status(f, asker), "top_"), std::vector<std::string>{"top_map_1=1:Fjord"});
    ASSERT_TRUE(f.host(ep(10, 0, 0, 2, 1000), room_of(2, 0, 0, "Fjord")));
    // A game of mode 2 is listed under top_mission_ and leaves the map list as it was.
    ASSERT_TRUE(f.host(ep(10, 0, 0, 3, 1000), room_of(3, 0, 2, "Keep")));
    EXPECT_EQ(lines_starting(request_status(f, asker), "top_"),
              (std::vector<std::string>{"top_map_1=2:Fjord", "top_mission_1=1:Keep"}));
}

TEST(StatusReport, AverageGameLengthAndStalePeriods) {
    ServerFixture f;
    // The stored periods are set relative to the fixture's wall clock, so the test depends on that
    // clock's weekday but not on the real date.
    const int64_t today = day_number(f.wall);
    GameStats stats;
    stats.total = 9;
    stats.duration_s = 100;
    stats.timed_games = 3;
    stats.day = today - 1;  // the fixture's Monday: yesterday lies in last week
    stats.today = 5;
    stats.week = week_number(today - 1);
    stats.this_week = 7;
    f.server->load_stats(stats);
    std::string text = f.server->status_text(f.now);
    // Integer division: 100 s over 3 timed games is 33.
    EXPECT_EQ(value_of(text, "avg_game_s"), "33");
    EXPECT_EQ(value_of(text, "timed_games"), "3");
    // The stored day and week are not the current ones, so their counts are reported as 0. The
    // total belongs to no period and stays 9.
    EXPECT_EQ(value_of(text, "games_today"), "0");
    EXPECT_EQ(value_of(text, "games_week"), "0");
    EXPECT_EQ(value_of(text, "games_total"), "9");
    // Only the wall clock moves, by one day in seconds. The loaded counts reappear without another
    // load, so stale periods are hidden when the report is made and not erased on loading.
    f.wall -= 86400;  // back on that Sunday both periods are current
    text = f.server->status_text(f.now);
    EXPECT_EQ(value_of(text, "games_today"), "5");
    EXPECT_EQ(value_of(text, "games_week"), "7");
}

TEST(StatusReport, FullOnlyAtMaxRooms) {
    ServerFixture f;
    f.settings.max_rooms = 2;
    f.make();
    ASSERT_TRUE(f.host(ep(10, 0, 0, 1, 1000), room_of(1, RoomFlags::open, 0, "")));
    // One room of two is not full. The next host call reaches the limit exactly, and that already
    // counts as full.
    EXPECT_EQ(value_of(f.server->status_text(f.now), "full"), "0");
    ASSERT_TRUE(f.host(ep(10, 0, 0, 2, 1000), room_of(2, RoomFlags::open, 0, "")));
    EXPECT_EQ(value_of(f.server->status_text(f.now), "full"), "1");
}

// ---- the statistics wrappers ----

class StatsIo : public ::testing::Test {
protected:
    // Gives each test its own directory, named after the seed and the test, so tests do not see
    // each other's files. Anything left under that name by an interrupted run is removed first, or
    // a test that expects no file could find one.
    void SetUp() override {
        dir = std::filesystem::temp_directory_path() /
              ("qv_core_stats_" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "_" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name());
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir);
        path = (dir / "stats.json").string();
    }
    void TearDown() override { std::filesystem::remove_all(dir); }
    std::filesystem::path dir;
    std::string path;
};

TEST_F(StatsIo, SaveClearsDirtyAndLoadBringsTheStatsBack) {
    ServerFixture f;
    f.settings.stats_file = path;
    f.make();
    // Hosting without the open flag counts a game at once, which is what makes the statistics
    // dirty.
    ASSERT_TRUE(f.host(ep(10, 0, 0, 1, 1000), room_of(1, 0, 1, "Marsh", {2})));
    ASSERT_TRUE(f.server->stats_dirty());
    save_stats(f.settings, *f.server);
    EXPECT_FALSE(f.server->stats_dirty());
    EXPECT_TRUE(f.log.empty());

    ServerFixture g;
    // A second server reads the file, so equal statistics can only have come through it.
    EXPECT_EQ(load_stats(*g.server, path), LoadOutcome::loaded);
    EXPECT_EQ(g.server->stats(), f.server->stats());
    // Loading must not mark the statistics as changed, or the next save would write back what was
    // just read.
    EXPECT_FALSE(g.server->stats_dirty());
    EXPECT_EQ(lines_starting(g.server->status_text(g.now), "top_"), std::vector<std::string>{"top_map_1=1:Marsh"});
}

TEST_F(StatsIo, LoadRebuildsTheListsEvenWhenTheTotalIsUnchanged) {
    ServerFixture f;
    // This first report fills the cached lists while the total is 0. The file loaded below has a
    // total of 0 too, so a cache checked only against the total would go on showing empty lists.
    EXPECT_TRUE(lines_starting(f.server->status_text(f.now), "top_").empty());  // cached, total 0
    GameStats edited;
    edited.maps["Loaded"] = 4;  // a hand-edited file: maps without a total
    ASSERT_TRUE(write_file_replacing(path, stats_to_json(edited)));
    EXPECT_EQ(load_stats(*f.server, path), LoadOutcome::loaded);
    EXPECT_EQ(lines_starting(f.server->status_text(f.now), "top_"), std::vector<std::string>{"top_map_1=4:Loaded"});
}

TEST_F(StatsIo, MissingAndDamagedFilesLeaveTheStatsAlone) {
    ServerFixture f;
    // An absent file and a damaged one give different outcomes, so a caller can tell a first start
    // from a broken file. After both, the statistics still equal a default GameStats and are not
    // dirty.
    EXPECT_EQ(load_stats(*f.server, (dir / "absent.json").string()), LoadOutcome::no_file);
    ASSERT_TRUE(write_file_replacing(path, "{ not json"));
    EXPECT_EQ(load_stats(*f.server, path), LoadOutcome::not_readable);
    EXPECT_EQ(f.server->stats(), GameStats{});
    EXPECT_FALSE(f.server->stats_dirty());
}

TEST_F(StatsIo, AFailedSaveLogsAndStaysDirty) {
    ServerFixture f;
    // The parent directory is never created, so opening the temporary file beside the target
    // fails.
    f.settings.stats_file = (dir / "missing-dir" / "stats.json").string();
    f.make();
    // Without a change the save would be skipped as clean, and the failure would never happen.
    f.server->mark_stats_changed();
    save_stats(f.settings, *f.server);
    EXPECT_TRUE(f.server->stats_dirty());
    // The message names the target first and then the ".tmp" file, which is the one that could not
    // be opened.
    EXPECT_EQ(f.log, std::vector<std::string>{"cannot write " + f.settings.stats_file + ": " + f.settings.stats_file +
                                              ".tmp: no such file or directory"});
    save_stats(f.settings, *f.server);  // tried, and logged, again
    EXPECT_EQ(f.log.size(), 2u);
}

TEST_F(StatsIo, NothingIsWrittenWhenCleanOrWithoutAFile) {
    ServerFixture f;
    f.settings.stats_file = path;
    f.make();
    save_stats(f.settings, *f.server);  // clean
    EXPECT_FALSE(std::filesystem::exists(path));
    // save_stats takes the file name from the settings passed to it, so a changed copy is enough
    // and the server stays as it is. With no file name the changes remain dirty and nothing is
    // logged.
    Settings no_file = f.settings;
    no_file.stats_file.clear();
    f.server->mark_stats_changed();
    save_stats(no_file, *f.server);
    EXPECT_TRUE(f.server->stats_dirty());
    EXPECT_TRUE(f.log.empty());
}

}  // namespace
}  // namespace quorvane::testing
