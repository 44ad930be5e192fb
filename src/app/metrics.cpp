#include "app/metrics.hpp"

#include <algorithm>
#include <cstddef>
#include <string_view>
#include <utility>
#include <vector>

#include "text/utf8.hpp"
#include "core/server.hpp"

namespace quorvane {

namespace {

constexpr std::string_view PREFIX = "quorvane_";

// A label value as the text format wants it: backslash, double quote and line
// feed escaped. Names come from clients and may hold any byte; a byte that is
// not part of well-formed UTF-8 is written as the four characters \xHH (upper-
// case hex), so the scrape stays valid UTF-8 and distinct names stay distinct
// (stored names never hold a backslash of their own).
void append_label_value(std::string& out, std::string_view value) {
    static constexpr char HEX[] = "0123456789ABCDEF";
    size_t i = 0;
    while (i < value.size()) {
        const size_t length = utf8_sequence_length(value.substr(i));
        if (length == 0) {
            const auto b = static_cast<uint8_t>(value[i]);
            out += "\\\\x";  // an escaped backslash, then x and the hex digits
            out += HEX[b >> 4];
            out += HEX[b & 0x0F];
            ++i;
            continue;
        }
        if (length > 1) {
            out.append(value.substr(i, length));
            i += length;
            continue;
        }
        const char c = value[i++];
        if (c == '\\') {
            out += "\\\\";
        } else if (c == '"') {
            out += "\\\"";
        } else if (c == '\n') {
            out += "\\n";
        } else {
            out += c;
        }
    }
}

class Exposition {
public:
    // Starts a family: its HELP and TYPE lines. `type` is "gauge" or "counter".
    void family(std::string_view name, std::string_view type, std::string_view help) {
        name_ = name;
        text_ += "# HELP ";
        text_ += PREFIX;
        text_ += name;
        text_ += ' ';
        text_ += help;
        text_ += "\n# TYPE ";
        text_ += PREFIX;
        text_ += name;
        text_ += ' ';
        text_ += type;
        text_ += '\n';
    }

    // One sample of the current family without labels.
    void sample(uint64_t value) {
        start_sample();
        end_sample(value);
    }

    // One sample of the current family with one label.
    void sample(std::string_view label, std::string_view label_value, uint64_t value) {
        start_sample();
        text_ += '{';
        text_ += label;
        text_ += "=\"";
        append_label_value(text_, label_value);
        text_ += "\"}";
        end_sample(value);
    }

    // A family with a single unlabelled sample.
    void single(std::string_view name, std::string_view type, std::string_view help, uint64_t value) {
        family(name, type, help);
        sample(value);
    }

    std::string take() { return std::move(text_); }

private:
    void start_sample() {
        text_ += PREFIX;
        text_ += name_;
    }
    void end_sample(uint64_t value) {
        text_ += ' ';
        text_ += std::to_string(value);
        text_ += '\n';
    }

    std::string text_;
    std::string name_;
};

// The most-played names of a table, ranked as the status report ranks them:
// most games first, equal counts in ascending byte order, at most 10.
std::vector<const NameTable::value_type*> top_entries(const NameTable& table) {
    std::vector<const NameTable::value_type*> entries;
    entries.reserve(table.size());
    for (const auto& entry : table) entries.push_back(&entry);
    // Names are unique, so ordering ties by name equals the stable sort of the report.
    const auto before = [](const NameTable::value_type* a, const NameTable::value_type* b) {
        if (a->second != b->second) return a->second > b->second;
        return a->first < b->first;
    };
    const size_t kept = std::min(entries.size(), TOP_LIST_LENGTH);
    std::partial_sort(entries.begin(), entries.begin() + static_cast<std::ptrdiff_t>(kept), entries.end(),
                      before);
    entries.resize(kept);
    return entries;
}

}  // namespace

std::string metrics_text(const Server& server, uint64_t now_ms, uint64_t receive_dropped, uint64_t log_dropped) {
    const uint64_t uptime_s = server.uptime_s(now_ms);
    // As every answer sees them: without what an expiry's verdicts in force take away.
    const uint64_t rooms = server.rooms().rooms_seen();
    const RoomTallies tallies = server.rooms().tallies_seen();
    const uint64_t max_rooms = server.settings().max_rooms > 0 ? uint64_t(server.settings().max_rooms) : 0;
    const ServerCounters& c = server.counters();
    const GameStats& stats = server.stats();
    const int64_t wall_s = server.wall_seconds();

    Exposition x;
    x.single("uptime_seconds", "gauge", "Seconds since the server saw its first datagram or tick.", uptime_s);
    x.single("rooms", "gauge", "Rooms on the server.", rooms);
    x.single("public_rooms", "gauge", "Rooms that are public and open, as listed to players.",
             tallies.public_rooms);
    x.single("players", "gauge", "Host and member endpoints currently in rooms.", server.rooms().players_seen());
    x.single("lobbies_open", "gauge", "Rooms whose game has not started.", tallies.lobbies_open);
    x.single("games_running", "gauge", "Rooms whose game has started.", tallies.games_running);
    x.single("full", "gauge", "1 when the number of rooms has reached max_rooms, else 0.",
             rooms >= max_rooms ? 1 : 0);
    x.single("clients", "gauge", "Source addresses in the client table.", server.clients().size());

    x.single("rooms_created_total", "counter", "Rooms created since start.", c.rooms_created);
    x.single("joins_total", "counter", "Joins accepted since start.", c.joins);
    x.single("refused_joins_total", "counter", "Join replies with a refusal since start.", c.refused_joins);
    x.single("rate_limited_total", "counter",
             "Datagrams dropped by the control rate limit and joins refused by the join limit since start.",
             c.rate_limited);
    x.single("relay_datagrams_total", "counter", "Datagrams relayed since start.", c.relay_packets);
    x.single("relay_bytes_total", "counter", "Payload bytes relayed since start (without IP/UDP overhead).",
             c.relay_bytes);
    x.single("relay_dropped_total", "counter", "Relay requests refused by size or rate since start.",
             c.relay_dropped);
    // Every type the server decodes, also while its count is 0, so that a rate
    // over the family never starts from a missing series.
    x.family("malformed_datagrams_total", "counter",
             "Datagrams dropped unanswered because their message did not decode, by message type, since start.");
    static constexpr std::pair<MessageType, std::string_view> DECODED[] = {
        {MessageType::HostRoom, "host_room"},   {MessageType::JoinRoom, "join_room"},
        {MessageType::LeaveRoom, "leave_room"}, {MessageType::ListRooms, "list_rooms"},
        {MessageType::RelaySend, "relay_send"},
    };
    for (const auto& [type, label] : DECODED) x.sample("type", label, c.malformed_of(type));
    x.single("receive_dropped_total", "counter",
             "Datagrams the kernel dropped because a receive queue of the game port was full, summed over its sockets.",
             receive_dropped);
    x.single("log_lines_dropped_total", "counter",
             "Log lines dropped because standard error was not being read and the log queue was full.", log_dropped);

    x.single("games_total", "counter", "Games started since the statistics began.", stats.total);
    x.single("games_today", "gauge", "Games started on the current UTC day.", stats.games_today(wall_s));
    x.single("games_this_week", "gauge", "Games started in the current Monday-to-Sunday UTC week.",
             stats.games_this_week(wall_s));
    x.family("mode_games_total", "counter", "Games started per game mode since the statistics began.");
    static constexpr std::string_view MODES[] = {"versus", "coop_skirmish", "coop_campaign"};
    for (size_t i = 0; i < stats.modes.size(); ++i) x.sample("mode", MODES[i], stats.modes[i]);
    x.family("house_players_total", "counter", "Players per house in started games since the statistics began.");
    static constexpr std::string_view HOUSES[] = {"valmyre", "drossek", "ilvari", "other"};
    for (size_t i = 0; i < stats.houses.size(); ++i) x.sample("house", HOUSES[i], stats.houses[i]);
    x.single("timed_games_total", "counter", "Finished games of at least 30 seconds whose length was counted.",
             stats.timed_games + server.rooms().games_ending_seen());
    x.single("game_seconds_total", "counter", "Summed length of the timed games, each capped at 12 hours.",
             stats.duration_s + server.rooms().game_seconds_ending_seen());

    x.family("map_games", "gauge", "Games per map among the 10 most-played maps.");
    for (const auto* entry : top_entries(stats.maps)) x.sample("map", entry->first, entry->second);
    x.family("mission_games", "gauge", "Games per mission among the 10 most-played missions.");
    for (const auto* entry : top_entries(stats.missions)) x.sample("mission", entry->first, entry->second);
    return x.take();
}

}  // namespace quorvane
