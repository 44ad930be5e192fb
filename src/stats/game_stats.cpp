#include "stats/game_stats.hpp"

namespace quorvane {

namespace {

constexpr int64_t SECONDS_PER_DAY = 86400;

// Counts `key` in `table`; a full table first gives up its least-counted name
// (the first in byte order among equals) so that counting never fails.
void count_name(NameTable& table, const std::string& key) {
    auto found = table.find(key);
    if (found != table.end()) {
        ++found->second;
        return;
    }
    if (table.size() >= MAX_STATS_NAMES) {
        auto smallest = table.begin();
        for (auto it = table.begin(); it != table.end(); ++it) {
            if (it->second < smallest->second) smallest = it;
        }
        table.erase(smallest);
    }
    table.emplace(key, 1);
}

}  // namespace

int64_t day_number(int64_t unix_s) {
    // Floor division, so that the second before the epoch lies in day -1.
    int64_t day = unix_s / SECONDS_PER_DAY;
    if (unix_s % SECONDS_PER_DAY < 0) --day;
    return day;
}

int64_t week_number(int64_t day) {
    // floor((day + 3) / 7) without the addition, which could overflow near
    // the int64 limit. Day 0 is a Thursday; weeks begin on Mondays (day 4).
    int64_t q = day / 7;
    int64_t r = day % 7;
    if (r < 0) {
        r += 7;
        --q;
    }
    return r >= 4 ? q + 1 : q;
}

std::string clean_stats_name(std::string_view name) {
    std::string out(name);
    for (char& c : out) {
        unsigned char b = static_cast<unsigned char>(c);
        if (b < 0x20 || b == '"' || b == '\\') c = ' ';
    }
    size_t first = out.find_first_not_of(' ');
    if (first == std::string::npos) return {};
    size_t last = out.find_last_not_of(' ');
    return out.substr(first, last - first + 1);
}

void GameStats::count_game(int64_t unix_s, uint8_t mode, std::string_view name,
                           std::span<const uint8_t> houses_list) {
    int64_t d = day_number(unix_s);
    if (d != day) {
        day = d;
        today = 0;
    }
    int64_t w = week_number(d);
    if (w != week) {
        week = w;
        this_week = 0;
    }
    ++total;
    ++today;
    ++this_week;
    if (mode <= 2) ++modes[mode];

    std::string key = clean_stats_name(name);
    if (!key.empty()) count_name(mode == 2 ? missions : maps, key);

    for (uint8_t h : houses_list) ++houses[h <= 2 ? h : 3];
}

void GameStats::count_duration(uint64_t seconds) {
    if (seconds < MIN_TIMED_GAME_S) return;
    duration_s += seconds < MAX_TIMED_GAME_S ? seconds : MAX_TIMED_GAME_S;
    ++timed_games;
}

uint64_t GameStats::games_today(int64_t unix_s) const {
    return day_number(unix_s) == day ? today : 0;
}

uint64_t GameStats::games_this_week(int64_t unix_s) const {
    return week_number(day_number(unix_s)) == week ? this_week : 0;
}

}  // namespace quorvane
