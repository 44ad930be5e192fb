#pragma once
// The settings record: every tunable value of the server with its default.
// Built at start-up (defaults, settings file, command-line overrides) and
// copied into the core; SIGHUP builds it again and takes over its live keys.

#include <cstdint>
#include <string>
#include <string_view>

namespace quorvane {

struct Settings {
    uint16_t port = 47200;
    std::string bind = "0.0.0.0";
    std::string region;                 // stored normalised (upper case, 1-8 letters/digits) or empty
    int32_t max_rooms = 2000;
    int32_t max_room_size = 8;
    int32_t max_rooms_per_ip = 3;
    int32_t max_clients_per_ip = 16;
    int32_t room_idle_timeout = 60;     // seconds
    int32_t member_timeout = 60;        // seconds
    int32_t room_max_age_hours = 12;
    int32_t relay_kbps = 48;            // KB (1024 bytes) per second per link
    int32_t relay_burst_kb = 96;
    int32_t relay_packets_per_s = 120;
    int32_t relay_max_packet = 16384;   // payload bytes
    int32_t relay_total_kbps = 0;       // 0 = no server-wide relay limit
    int32_t control_per_s = 20;
    int32_t control_burst = 60;
    int32_t join_attempts_per_min = 20;
    std::string stats_file;             // empty = statistics in memory only
    bool log_ips = false;
    bool verbose = false;
    int32_t simulate_latency_ms = 0;
    int32_t reply_total_kbps = 8192;    // KB per second of reply bytes, whole server; 0 = no limit
    int32_t reply_prefix_kbps = 1024;   // KB per second of reply bytes to one /24; 0 = no limit
    std::string metrics_listen;         // HOST:PORT of the Prometheus endpoint; empty = off
    std::string state_file;             // the core's state across a restart; empty = not kept
    int32_t io_threads = 1;             // sockets on the game port, each served by a thread of its own
};

// Applies one key. On failure returns false and replaces `error` with the
// message; the record is then unchanged (except `region`, which is cleared).
bool apply_setting(Settings& settings, std::string_view key, std::string_view value, std::string& error);

}  // namespace quorvane
