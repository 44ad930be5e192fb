/*
 * Describes each server setting in one constant table: its name, kind, range, unit, the Settings
 * member that holds it and its help texts. The functions below it find a row by name and turn it
 * into a current value, an error message or a description of the accepted values. They choose by
 * the row's kind, so a row's kind and its member pointer have to agree. Nothing here parses input
 * or changes a Settings. The table lives as long as the program, so rows and spans handed out stay
 * valid.
 */
#include "config/setting_table.hpp"

namespace quorvane {

namespace {

using K = SettingKind;

// Designated initialisers in field order; what a row leaves out keeps its
// default (live, not in the summary, no manual paragraph of its own).
constexpr SettingRow TABLE[] = {
    {.name = "port", .kind = K::number, .port_field = &Settings::port, .minimum = 1, .maximum = 65535,
     .live = false, .summary = "port %", .summary_rank = 2,
     .help = "UDP port to listen on",
     .manual = "UDP port to listen on."},
    {.name = "bind", .kind = K::address, .text_field = &Settings::bind,
     .live = false, .summary = "bind %", .summary_rank = 3,
     .help = "local IPv4 address or host name to listen on; `0.0.0.0` or empty = all",
     .manual = "Local IPv4 address or host name to bind to; `0.0.0.0` or empty means all local addresses. "
               "A port written after the name is ignored: the port is always `port`."},
    {.name = "region", .kind = K::region, .text_field = &Settings::region,
     .summary = "region %", .summary_rank = 1, .summary_only_when_set = true,
     .help = "region code sent to clients and shown in the status report; empty = none",
     .manual = "Region code of this server, sent in every room state, join reply and room list, and shown in "
               "the status report. White space is dropped and letters are upper-cased, so `eu` is stored as `EU`."},
    {.name = "max_rooms", .kind = K::number, .number_field = &Settings::max_rooms, .minimum = 1, .maximum = 1000000,
     .summary = "rooms <= %", .summary_rank = 4,
     .help = "most rooms open at one time",
     .manual = "Most rooms open at one time; hosting is then refused with `server_full`."},
    {.name = "max_room_size", .kind = K::number, .number_field = &Settings::max_room_size, .minimum = 2, .maximum = 16,
     .summary = "room size <= %", .summary_rank = 5,
     .help = "most players in one room",
     .manual = "Most players in one room, whatever capacity its host announces."},
    {.name = "max_rooms_per_ip", .kind = K::number, .number_field = &Settings::max_rooms_per_ip, .minimum = 1,
     .maximum = 1000,
     .help = "open rooms per client IP address"},
    {.name = "max_clients_per_ip", .kind = K::number, .number_field = &Settings::max_clients_per_ip, .minimum = 1,
     .maximum = 10000,
     .help = "room memberships (hosts and members together) per client IP address"},
    {.name = "room_idle_timeout", .kind = K::number, .number_field = &Settings::room_idle_timeout, .minimum = 5,
     .maximum = 3600, .unit = "seconds",
     .help = "a room whose host is silent for longer than this is removed",
     .manual = "A room whose host sends nothing for longer than this is closed (a running game goes on without "
               "its host)."},
    {.name = "member_timeout", .kind = K::number, .number_field = &Settings::member_timeout, .minimum = 5,
     .maximum = 3600, .unit = "seconds",
     .help = "a member silent for longer than this is removed"},
    {.name = "room_max_age_hours", .kind = K::number, .number_field = &Settings::room_max_age_hours, .minimum = 1,
     .maximum = 168, .unit = "hours",
     .help = "rooms older than this are removed"},
    {.name = "relay_kbps", .kind = K::number, .number_field = &Settings::relay_kbps, .minimum = 1, .maximum = 100000,
     .unit = "KB/s", .summary = "relay % KB/s per link", .summary_rank = 6,
     .help = "relay bandwidth per link: a sending member may relay F times this, F the other members of its "
             "room, towards any of them",
     .manual = "Relay bandwidth per link. Each sending member has one allowance of F times this figure, F being "
               "the number of other members of its room (at least 1), which it may spend towards any of them: "
               "sent to every other member in turn, it gets this figure towards each; aimed at one member, all "
               "of it reaches that one. Each relayed datagram counts its payload plus 28 bytes of IP and UDP "
               "headers."},
    {.name = "relay_burst_kb", .kind = K::number, .number_field = &Settings::relay_burst_kb, .minimum = 1,
     .maximum = 100000, .unit = "KB",
     .help = "relay burst allowance per link: F times this per sending member, as relay_kbps"},
    {.name = "relay_packets_per_s", .kind = K::number, .number_field = &Settings::relay_packets_per_s, .minimum = 1,
     .maximum = 100000, .unit = "datagrams/s",
     .help = "relay datagrams per second per link, which is also its burst: F times this per sending member, "
             "as relay_kbps"},
    {.name = "relay_max_packet", .kind = K::number, .number_field = &Settings::relay_max_packet, .minimum = 512,
     .maximum = 65000, .unit = "bytes",
     .help = "largest relayed payload; longer ones are dropped"},
    {.name = "relay_total_kbps", .kind = K::number, .number_field = &Settings::relay_total_kbps, .minimum = 0,
     .maximum = 10000000, .unit = "KB/s", .summary = "total % KB/s", .summary_rank = 7, .summary_only_when_set = true,
     .help = "relay bandwidth of the whole server; 0 = no limit",
     .manual = "Relay bandwidth of the whole server (burst: two seconds' worth); 0 means no overall limit."},
    {.name = "control_per_s", .kind = K::number, .number_field = &Settings::control_per_s, .minimum = 1,
     .maximum = 100000, .unit = "messages/s",
     .help = "control messages per second per client IP address",
     .manual = "Control messages (everything but a member's relay traffic) allowed per client IP address."},
    {.name = "control_burst", .kind = K::number, .number_field = &Settings::control_burst, .minimum = 1,
     .maximum = 100000, .unit = "messages",
     .help = "control message burst per client IP address"},
    {.name = "join_attempts_per_min", .kind = K::number, .number_field = &Settings::join_attempts_per_min,
     .minimum = 1, .maximum = 100000, .unit = "per minute",
     .help = "join attempts per minute per client IP address",
     .manual = "Join attempts allowed per client IP address, with a burst of a quarter of that (at least 3)."},
    {.name = "stats_file", .kind = K::path, .text_field = &Settings::stats_file, .live = false,
     .help = "the JSON statistics file; empty = statistics in memory only",
     .manual = "The JSON statistics file. It is read at start-up, written every minute when something changed "
               "and once more at stop, each time through a new `.tmp` file beside it that is then renamed "
               "(whatever already has that name, a link included, is removed first, never written through). "
               "While the server runs it holds an exclusive lock on `PATH.lock` beside the file, so a second "
               "server on the same file refuses to start; the lock file is left in place. When its directory is "
               "missing or cannot be written the server starts unlocked with a warning, and every save logs that "
               "it cannot write. Empty keeps the statistics in memory only; they are lost at exit."},
    {.name = "log_ips", .kind = K::truth, .truth_field = &Settings::log_ips, .summary = "IPs in log: %",
     .summary_rank = 8,
     .help = "show the client's IP address in room event lines"},
    {.name = "verbose", .kind = K::truth, .truth_field = &Settings::verbose,
     .help = "log a line for each room event (opened, joined, left, closed, expired)"},
    {.name = "simulate_latency_ms", .kind = K::number, .number_field = &Settings::simulate_latency_ms, .minimum = 0,
     .maximum = 5000, .unit = "ms", .live = false, .summary = "SIMULATED LATENCY % ms", .summary_rank = 9,
     .summary_only_when_set = true,
     .help = "hold every outgoing datagram back this long, for testing game clients; 0 = send at once",
     .manual = "Hold every outgoing datagram back this long, for testing game clients; the start-up line then "
               "announces it. 0 sends at once."},
    {.name = "reply_total_kbps", .kind = K::number, .number_field = &Settings::reply_total_kbps, .minimum = 0,
     .maximum = 10000000, .unit = "KB/s",
     .help = "budget of the replies larger than their requests, for the whole server; 0 = no limit",
     .manual = "Bandwidth of the whole server for the replies that are larger than their requests (room lists, "
               "status reports, join replies and room states), counting each reply's bytes plus 28 (burst: one "
               "second's worth); replies over it are not sent and count as rate-limited. 0 means no limit."},
    {.name = "reply_prefix_kbps", .kind = K::number, .number_field = &Settings::reply_prefix_kbps, .minimum = 0,
     .maximum = 10000000, .unit = "KB/s",
     .help = "the same budget for the replies to one /24 network; 0 = no limit",
     .manual = "The same budget for the replies to one /24 network (burst: one second's worth), so that forged "
               "requests aimed at one network draw at most this much and leave the rest of `reply_total_kbps` "
               "to everyone else. 0 means no limit."},
    {.name = "metrics_listen", .kind = K::host_port, .text_field = &Settings::metrics_listen, .live = false,
     .help = "serve Prometheus metrics over HTTP on this HOST:PORT (e.g. `127.0.0.1:9647`); empty = off",
     .manual = "Serve `GET /metrics` in the Prometheus text format on this IPv4 address and TCP port, for example "
               "`127.0.0.1:9647`. Empty turns the endpoint off. The figures are refreshed once a second. At most "
               "64 connections are open at once, 8 from one address; each is closed 5 seconds after it was "
               "accepted, and its request headers must fit in 8 KiB. Only `GET` and `HEAD` without a body are "
               "answered."},
    {.name = "state_file", .kind = K::path, .text_field = &Settings::state_file, .live = false,
     .help = "where rooms, players and limits are kept across a restart (docs/state-file.md); empty = not kept",
     .manual = "Where the core's state is kept across a restart: at a clean stop every room, member, endpoint, "
               "session and rate limit, the client table, the counters and the uptime are written there, and "
               "loaded at the next start with their time stamps re-based. A state older than `member_timeout` "
               "brings no rooms back; a damaged, unknown or inconsistent file is logged, renamed to "
               "`PATH.rejected` and the server starts empty. Empty (the default) keeps nothing."},
    {.name = "io_threads", .kind = K::number, .number_field = &Settings::io_threads, .minimum = 1, .maximum = 64,
     .live = false,
     .help = "sockets on the game port (SO_REUSEPORT), each with an I/O thread of its own; the core stays one "
             "state machine",
     .manual = "Sockets on the game port, bound with SO_REUSEPORT, each served by an I/O thread of its own; the "
               "kernel keeps every client endpoint on one of them, and all of them feed the one core, so every "
               "limit stays exactly as with one thread."},
};

}  // namespace

// The span covers the rows in the order they are written, and that order is independent of
// summary_rank: port comes first in the table with rank 2, while region comes third with rank 1.
// Code that needs the summary order has to go by the rank.
std::span<const SettingRow> setting_table() { return TABLE; }

// Returns a pointer into the table itself, so the caller must not free it and may keep it. An
// unknown name gives null, which has to be checked before the row is passed to the functions
// below, as they take a reference.
const SettingRow* find_setting(std::string_view name) {
    // The match is exact, including case and underscores: "max_rooms" finds its row and
    // "Max_Rooms" does not. If two rows had the same name, the first would hide the second.
    for (const SettingRow& row : TABLE) {
        if (row.name == name) return &row;
    }
    return nullptr;
}

// Reads the setting through the row's pointer to member, so one function serves every row and a
// new setting of an existing kind needs no code here. The text is the bare value, with no unit,
// name or quotes: a relay_kbps of 200 gives "200", not "200 KB/s".
std::string setting_value_text(const SettingRow& row, const Settings& settings) {
    // There is no default label, so compilers that check switches over enumerations can warn here
    // when a new kind is added without a case.
    switch (row.kind) {
        case SettingKind::number:
            // A pointer to member fits one field type only, which is why port has a pointer of its
            // own; it is the one row that sets port_field. Other number rows leave it null and are
            // read through number_field, so a number row that set neither would dereference a null
            // member pointer.
            return row.port_field ? std::to_string(settings.*row.port_field)
                                  : std::to_string(settings.*row.number_field);
        case SettingKind::truth:
            // Gives "yes" or "no", both among the spellings that setting_values_text lists for
            // this kind.
            return settings.*row.truth_field ? "yes" : "no";
        case SettingKind::address:
        case SettingKind::region:
        case SettingKind::path:
        case SettingKind::host_port:
            // These four kinds are kept as text and share the return after the switch. A row of
            // such a kind must set text_field, since it is read there without a test.
            break;
    }
    // The stored text is returned as it is. An unset region or stats_file therefore gives an empty
    // string, and a caller that wants to show "none" or "off" has to supply the word.
    return settings.*row.text_field;
}

// Builds the message for a value that was turned down; it does not check a value itself. It
// depends on the row alone, so the rejected text is not repeated in it and a caller that wants to
// show it must add it.
std::string setting_error(const SettingRow& row) {
    // The name is a string_view, which cannot be joined to a literal with +, so it is copied into
    // a string that each message then starts with.
    const std::string key(row.name);
    switch (row.kind) {
        case SettingKind::number:
            // The bounds come from the row, so changing a range in the table changes the message
            // too: max_room_size gives "max_room_size: expected a number 2..16". The unit is left
            // out here, while setting_values_text adds it.
            return key + ": expected a number " + std::to_string(row.minimum) + ".." + std::to_string(row.maximum);
        case SettingKind::region: return key + ": 1-8 letters / digits (e.g. EU)";
        case SettingKind::path: return key + ": expected a path without NUL bytes";
        case SettingKind::host_port: return key + ": expected HOST:PORT (e.g. 127.0.0.1:9647)";
        case SettingKind::truth: return key + ": expected true / false";
        // An address has no message of its own and falls through to the empty string below, so
        // callers should not print the result without looking whether it is empty.
        case SettingKind::address: break;
    }
    return {};  // any text is an address to try at start-up
}

// Describes what a setting accepts, without its name, for places that show the name separately.
// For the text kinds the wording is fixed here and written a second time in setting_error, so a
// change to what a kind accepts has to be made in both functions.
std::string setting_values_text(const SettingRow& row) {
    switch (row.kind) {
        case SettingKind::number: {
            // Both bounds are written as part of the accepted range. For relay_max_packet this
            // gives "512..65000", and the next line makes it "512..65000 bytes".
            std::string text = std::to_string(row.minimum) + ".." + std::to_string(row.maximum);
            // Rows that count things, such as max_rooms, have no unit; the test keeps a trailing
            // space off "1..1000000". The unit is copied into a string first because a string_view
            // cannot be appended to a literal with +.
            if (!row.unit.empty()) text += " " + std::string(row.unit);
            return text;
        }
        case SettingKind::address: return "IPv4 address or host name";
        case SettingKind::region: return "1-8 letters or digits";
        case SettingKind::path: return "path without NUL bytes";
        case SettingKind::host_port: return "HOST:PORT";
        // Lists the accepted spellings in pairs, the true one first. The matching error message
        // names just "true / false" to stay short.
        case SettingKind::truth: return "yes/no, true/false, on/off, 1/0";
    }
    // Each kind used in the table has returned by now. The line gives the function a defined
    // result for any other enumeration value, where running off the end would be undefined
    // behaviour.
    return {};
}

}  // namespace quorvane
