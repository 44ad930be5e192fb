#pragma once
// Counts of the games played through the server's rooms.

#include <array>
#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

namespace quorvane {

inline constexpr size_t MAX_STATS_NAMES = 300;
inline constexpr uint64_t MAX_TIMED_GAME_S = 43200;
inline constexpr uint64_t MIN_TIMED_GAME_S = 30;

// Name -> games, in ascending byte order of the names.
using NameTable = std::map<std::string, uint64_t>;

int64_t day_number(int64_t unix_s);    // floor(t / 86400); day 0 is 1970-01-01
int64_t week_number(int64_t day);      // (day + 3) / 7; weeks run Monday to Sunday

// Control bytes, double quotes and backslashes become spaces; outer spaces removed.
std::string clean_stats_name(std::string_view name);

struct GameStats {
    uint64_t total = 0;
    int64_t day = -1;   // day number of the last counted game, -1 = none yet
    int64_t week = -1;  // week number of the last counted game, -1 = none yet
    uint64_t today = 0;
    uint64_t this_week = 0;
    std::array<uint64_t, 3> modes{};   // versus, coop skirmish, coop campaign
    std::array<uint64_t, 4> houses{};  // valmyre, drossek, ilvari, other
    NameTable maps;
    NameTable missions;
    uint64_t duration_s = 0;
    uint64_t timed_games = 0;

    // One started game at Unix time `unix_s`.
    void count_game(int64_t unix_s, uint8_t mode, std::string_view name, std::span<const uint8_t> houses_list);
    // One finished game of `seconds`; games under 30 s are not timed, longer than 12 h count as 12 h.
    void count_duration(uint64_t seconds);
    uint64_t games_today(int64_t unix_s) const;
    uint64_t games_this_week(int64_t unix_s) const;

    friend bool operator==(const GameStats&, const GameStats&) = default;
};

}  // namespace quorvane
