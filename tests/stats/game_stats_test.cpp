/*
 * Checks how counted games are added to the totals, the calendar counters, the per-mode and
 * per-house arrays and the name tables, and how game lengths are summed. Games go through the
 * count helper into count_game, which works from the time passed in. The day and week stored by
 * the last count decide what games_today and games_this_week answer later. Names are cleaned
 * before they reach a table of limited size.
 */
#include "stats/game_stats.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quorvane {
namespace {

constexpr int64_t DAY_S = 86400;
// 2026-01-05 00:00:00 UTC, a Monday (day 20458, the first day of week 2923).
constexpr int64_t MONDAY_S = 1767571200;

// The defaults give an unnamed mode 0 game without players, so a test spells out only what it
// checks.
void count(GameStats& stats, int64_t t, uint8_t mode = 0, std::string_view name = "",
           std::vector<uint8_t> houses = {}) {
    stats.count_game(t, mode, name, houses);
}

TEST(DayAndWeek, NumbersFollowUtcDaysAndMondayWeeks) {
    struct Case {
        int64_t unix_s;
        int64_t day;
        int64_t week;
    } cases[] = {
        {0, 0, 0},                          // Thursday 1970-01-01
        {4 * DAY_S - 1, 3, 0},              // Sunday 1970-01-04 23:59:59
        {4 * DAY_S, 4, 1},                  // Monday 1970-01-05 begins week 1
        {MONDAY_S - 1, 20457, 2922},        // Sunday 2026-01-04 23:59:59
        {MONDAY_S, 20458, 2923},            // Monday 2026-01-05 00:00:00
        {MONDAY_S + 7 * DAY_S - 1, 20464, 2923},
        {-1, -1, 0},                        // Wednesday 1969-12-31 23:59:59
        {-3 * DAY_S, -3, 0},                // Monday 1969-12-29 begins week 0
        {-3 * DAY_S - 1, -4, -1},           // Sunday 1969-12-28 is the week before
        {-10 * DAY_S, -10, -1},             // Monday 1969-12-22
        {-10 * DAY_S - 1, -11, -2},
    };
    for (const auto& c : cases) {
        // Day 0 is a Thursday, three days after its Monday, so the week is floor((day + 3) / 7):
        // day 20458 gives 20461 / 7 = 2923. Day -4 gives -1 / 7, which must round down to -1;
        // plain C++ division would give 0 and merge two weeks.
        EXPECT_EQ(day_number(c.unix_s), c.day) << c.unix_s;
        EXPECT_EQ(week_number(day_number(c.unix_s)), c.week) << c.unix_s;
    }
}

TEST(DayAndWeek, WeekNumberDoesNotOverflowAtTheLimits) {
    // floor((day + 3) / 7), computed without forming day + 3.
    EXPECT_EQ(week_number(INT64_MAX), 1317624576693539401);
    // INT64_MIN is 7 * -1317624576693539401 - 1. Adding 3 leaves a remainder of 2, so rounding
    // down keeps that quotient.
    EXPECT_EQ(week_number(INT64_MIN), -1317624576693539401);
}

TEST(CountGame, TodayAndThisWeekFollowTheCalendar) {
    GameStats stats;
    const int64_t wednesday = MONDAY_S + 2 * DAY_S + 3600;
    count(stats, wednesday);
    count(stats, wednesday + 7200);
    EXPECT_EQ(stats.today, 2u);
    EXPECT_EQ(stats.this_week, 2u);

    count(stats, wednesday + DAY_S);  // Thursday, same week
    // The new day starts again at 1 while the week goes on to 3.
    EXPECT_EQ(stats.today, 1u);
    EXPECT_EQ(stats.this_week, 3u);
    EXPECT_EQ(stats.total, 3u);
    EXPECT_EQ(stats.day, day_number(wednesday + DAY_S));

    // Yesterday's count stays in the record but is not "today" any more.
    EXPECT_EQ(stats.games_today(wednesday + 2 * DAY_S), 0u);
    // Asking about a later day changes nothing in the record, so it still answers 1 for the day it
    // holds.
    EXPECT_EQ(stats.games_today(wednesday + DAY_S), 1u);
    EXPECT_EQ(stats.today, 1u);
    EXPECT_EQ(stats.games_this_week(MONDAY_S + 7 * DAY_S - 1), 3u);
    EXPECT_EQ(stats.games_this_week(MONDAY_S + 7 * DAY_S), 0u);
}

TEST(CountGame, SundayLastSecondAndMondayFirstSecondAreDifferentWeeks) {
    GameStats stats;
    count(stats, MONDAY_S - 1);
    count(stats, MONDAY_S);
    EXPECT_EQ(stats.week, 2923);
    EXPECT_EQ(stats.this_week, 1u);
    EXPECT_EQ(stats.today, 1u);
    EXPECT_EQ(stats.total, 2u);
}

TEST(CountGame, ModesRouteNamesToMapsOrMissions) {
    GameStats stats;
    count(stats, MONDAY_S, 2, "Siege");
    count(stats, MONDAY_S, 0, "Siege");
    count(stats, MONDAY_S, 1, "Siege");
    count(stats, MONDAY_S, 7, "Odd");
    // Mode 7 raises the total to 4 but has no slot in modes, and its name goes to maps. Of the
    // modes used here only 2 fills missions.
    EXPECT_EQ(stats.modes, (std::array<uint64_t, 3>{1, 1, 1}));
    EXPECT_EQ(stats.total, 4u);
    EXPECT_EQ(stats.missions, (NameTable{{"Siege", 1}}));
    EXPECT_EQ(stats.maps, (NameTable{{"Odd", 1}, {"Siege", 2}}));
}

TEST(CountGame, NamesAreCleanedAndEmptyNamesStillCountTheGame) {
    GameStats stats;
    count(stats, MONDAY_S, 0, "  Red\t\"Sea\"  ", {0});
    count(stats, MONDAY_S, 0, " \t\r\n ", {1});
    // The tab and quotes become spaces and the ends are trimmed, but both inner spaces stay. The
    // second name cleans to nothing and adds no entry.
    EXPECT_EQ(stats.maps, (NameTable{{"Red  Sea", 1}}));
    EXPECT_EQ(stats.total, 2u);
    EXPECT_EQ(stats.modes[0], 2u);
    EXPECT_EQ(stats.houses, (std::array<uint64_t, 4>{1, 1, 0, 0}));
}

TEST(CountGame, HousesCountEveryPlayerAndFoldUnknownHouses) {
    GameStats stats;
    count(stats, MONDAY_S, 0, "m", {0, 0, 2, 5});
    // House 0 is counted once for each of its two players, and house 5 goes to the last slot,
    // index 3.
    EXPECT_EQ(stats.houses, (std::array<uint64_t, 4>{2, 0, 1, 1}));
    count(stats, MONDAY_S, 0, "m", {});
    EXPECT_EQ(stats.houses, (std::array<uint64_t, 4>{2, 0, 1, 1}));
}

TEST(CleanStatsName, ReplacesControlQuoteBackslashAndTrimsSpaces) {
    struct Case {
        std::string in;
        std::string out;
    } cases[] = {
        {"", ""},
        {"   ", ""},
        {"\x01\x1f", ""},
        {"a\\b", "a b"},
        {"  a  b  ", "a  b"},
        {"\tx\"", "x"},
        {"caf\xc3\xa9\x7f", "caf\xc3\xa9\x7f"},  // 0x7f and bytes above 0x7f stay
        {std::string("a\0b", 3), "a b"},
    };
    for (const auto& c : cases) EXPECT_EQ(clean_stats_name(c.in), c.out) << c.in;
}

TEST(CountGame, FullTableEvictsTheLeastCountedFirstName) {
    GameStats stats;
    // 300 names "n000".."n299", each counted twice, except n150 and n200 once.
    for (int i = 0; i < 300; ++i) {
        char name[8];
        std::snprintf(name, sizeof name, "n%03d", i);
        count(stats, MONDAY_S, 0, name);
        if (i != 150 && i != 200) count(stats, MONDAY_S, 0, name);
    }
    // The 300 names must fill the table exactly, or the evictions below would not happen where
    // expected.
    ASSERT_EQ(stats.maps.size(), MAX_STATS_NAMES);

    count(stats, MONDAY_S, 0, "n299");  // present: grows, nothing evicted
    EXPECT_EQ(stats.maps.at("n299"), 3u);
    EXPECT_EQ(stats.maps.size(), MAX_STATS_NAMES);

    count(stats, MONDAY_S, 0, "zeta");
    EXPECT_EQ(stats.maps.size(), MAX_STATS_NAMES);
    // n150 and n200 both hold 1, and the tie goes to the first in byte order.
    EXPECT_FALSE(stats.maps.contains("n150"));
    EXPECT_TRUE(stats.maps.contains("n200"));
    EXPECT_EQ(stats.maps.at("zeta"), 1u);

    // Now "n200" and "zeta" both hold 1; "n200" comes first in byte order.
    count(stats, MONDAY_S, 0, "alpha");
    // alpha also holds 1 and sorts before n200, so the name to evict must be picked before the new
    // one goes in; otherwise alpha would remove itself.
    EXPECT_FALSE(stats.maps.contains("n200"));
    EXPECT_TRUE(stats.maps.contains("zeta"));
    EXPECT_EQ(stats.maps.size(), MAX_STATS_NAMES);
    EXPECT_TRUE(stats.missions.empty());
}

TEST(CountDuration, ShortGamesAreNotTimedAndLongOnesAreCapped) {
    struct Case {
        uint64_t seconds;
        uint64_t duration_s;
        uint64_t timed_games;
    } cases[] = {
        {0, 0, 0}, {29, 0, 0}, {30, 30, 1}, {43200, 43200, 1}, {72000, 43200, 1},
    };
    for (const auto& c : cases) {
        GameStats stats;
        // Both limits are inclusive: 29 changes neither field, 30 is timed, and 72000 adds only
        // 43200 but still counts as one timed game.
        stats.count_duration(c.seconds);
        EXPECT_EQ(stats.duration_s, c.duration_s) << c.seconds;
        EXPECT_EQ(stats.timed_games, c.timed_games) << c.seconds;
    }
}

}  // namespace
}  // namespace quorvane
