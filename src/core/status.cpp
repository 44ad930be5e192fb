/*
 * Builds the server's two reports of itself: the status text of key=value lines and the counter
 * snapshot. Both draw on the same room tallies, counters and uptime, so a figure they share is
 * worked out alike in both. The text adds the game statistics and ends with the top lists, which
 * are kept between calls and rebuilt when the statistics have moved on.
 */
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "core/server.hpp"
#include "protocol/framing.hpp"
#include "version.hpp"

namespace quorvane {

namespace {

void add_line(std::string& text, const char* key, uint64_t value) {
    text += key;
    text += '=';
    text += std::to_string(value);
    text += '\n';
}

// The ten most-played names, most played first, ties in ascending byte order.
void add_top_list(std::string& text, const char* prefix, const NameTable& table) {
    // Points at the table's own keys, so sorting moves no strings; the table must stay unchanged
    // until the lines are written.
    std::vector<std::pair<const std::string*, uint64_t>> entries;
    entries.reserve(table.size());
    for (const auto& [name, count] : table) {
        entries.emplace_back(&name, count);
    }
    // Stable, so equal counts keep the table's own order, on which the tie rule rests. Counts a=3,
    // b=7, c=3 give b, a, c, and the first line ends in "1=7:b".
    std::stable_sort(entries.begin(), entries.end(),
                     [](const auto& a, const auto& b) { return a.second > b.second; });
    const size_t shown = std::min(entries.size(), TOP_LIST_LENGTH);
    for (size_t i = 0; i < shown; ++i) {
        text += prefix;
        text += std::to_string(i + 1);
        text += '=';
        text += std::to_string(entries[i].second);
        text += ':';
        text += *entries[i].first;
        text += '\n';
    }
}

}  // namespace

// Whole seconds, rounded down: 2999 ms gives 2. The comparison comes first because the unsigned
// subtraction would wrap if now_ms were behind the origin.
uint64_t Server::uptime_s(uint64_t now_ms) const {
    if (has_first_seen_ && first_seen_ms_ < now_ms) {
        return (now_ms - first_seen_ms_) / 1000;
    }
    return 0;
}

// Returns the kept text while both the statistics version and the game total match those it was
// built from. A change to the maps or missions must therefore move one of the two, or the old
// lists are served. The reference is to the member itself, whose contents the next rebuild
// replaces.
const std::string& Server::top_lists() {
    if (!top_lists_valid_ || top_lists_version_ != stats_version_ || top_lists_total_ != stats_.total) {
        top_lists_text_.clear();
        add_top_list(top_lists_text_, "top_map_", stats_.maps);
        add_top_list(top_lists_text_, "top_mission_", stats_.missions);
        top_lists_version_ = stats_version_;
        top_lists_total_ = stats_.total;
        top_lists_valid_ = true;
    }
    return top_lists_text_;
}

std::string Server::status_text(uint64_t now_ms) {
    const uint64_t players = rooms_.players_seen();
    const uint64_t room_count = rooms_.rooms_seen();
    const RoomTallies tallies = rooms_.tallies_seen();
    std::string text;
    text.reserve(768);
    text += PROGRAM_NAME;
    text += ' ';
    text += PROGRAM_VERSION;
    text += '\n';
    text += "status=ok\n";
    text += "region=";
    text += settings_.region;
    text += '\n';
    // Compared as signed numbers, so that a negative max_rooms counts as full rather than as a
    // huge limit. A limit of 0 is full with no rooms at all.
    add_line(text, "full", static_cast<int64_t>(room_count) >= static_cast<int64_t>(settings_.max_rooms) ? 1 : 0);
    add_line(text, "protocol", PROTOCOL_VERSION);
    add_line(text, "uptime_s", uptime_s(now_ms));
    add_line(text, "rooms", room_count);
    add_line(text, "public_rooms", tallies.public_rooms);
    add_line(text, "clients", players);
    add_line(text, "rooms_created", counters_.rooms_created);
    add_line(text, "joins", counters_.joins);
    add_line(text, "refused_joins", counters_.refused_joins);
    add_line(text, "rate_limited", counters_.rate_limited);
    add_line(text, "relay_packets", counters_.relay_packets);
    add_line(text, "relay_bytes", counters_.relay_bytes);
    add_line(text, "relay_dropped", counters_.relay_dropped);
    // Read once, so that today's and this week's games are counted from the same moment; now_ms
    // serves the uptime alone.
    const int64_t wall = wall_seconds();
    add_line(text, "players_online", players);
    add_line(text, "lobbies_open", tallies.lobbies_open);
    add_line(text, "games_running", tallies.games_running);
    add_line(text, "games_today", stats_.games_today(wall));
    add_line(text, "games_week", stats_.games_this_week(wall));
    add_line(text, "games_total", stats_.total);
    // The position in the array carries the meaning here and for the houses below: reordering
    // either one would put counts under the wrong key.
    add_line(text, "mode_versus", stats_.modes[0]);
    add_line(text, "mode_coop_skirmish", stats_.modes[1]);
    add_line(text, "mode_coop_campaign", stats_.modes[2]);
    add_line(text, "house_valmyre", stats_.houses[0]);
    add_line(text, "house_drossek", stats_.houses[1]);
    add_line(text, "house_ilvari", stats_.houses[2]);
    add_line(text, "house_other", stats_.houses[3]);
    // With the games that an expiry's verdicts in force end.
    const uint64_t timed_games = stats_.timed_games + rooms_.games_ending_seen();
    const uint64_t duration_s = stats_.duration_s + rooms_.game_seconds_ending_seen();
    // The average is in whole seconds, rounded down, and 0 before any timed game: 1000 seconds
    // over 3 games give 333.
    add_line(text, "avg_game_s", timed_games == 0 ? 0 : duration_s / timed_games);
    add_line(text, "timed_games", timed_games);
    text += top_lists();
    return text;
}

// Changes nothing in the server, unlike status_text, which may rebuild the top lists.
CounterSnapshot Server::counters_snapshot(uint64_t now_ms) const {
    CounterSnapshot snapshot;
    snapshot.uptime_s = uptime_s(now_ms);
    const RoomTallies tallies = rooms_.tallies_seen();
    // The room and player counts are narrowed to the snapshot's 32 bits here.
    snapshot.rooms = static_cast<uint32_t>(rooms_.rooms_seen());
    snapshot.public_rooms = tallies.public_rooms;
    snapshot.players = static_cast<uint32_t>(rooms_.players_seen());
    snapshot.relay_packets = counters_.relay_packets;
    snapshot.relay_bytes = counters_.relay_bytes;
    snapshot.relay_dropped = counters_.relay_dropped;
    snapshot.rooms_created = counters_.rooms_created;
    snapshot.joins = counters_.joins;
    snapshot.refused_joins = counters_.refused_joins;
    snapshot.rate_limited = counters_.rate_limited;
    snapshot.lobbies_open = tallies.lobbies_open;
    snapshot.games_running = tallies.games_running;
    return snapshot;
}

}  // namespace quorvane
