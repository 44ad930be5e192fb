/*
 * Lists the server's settings by name, each with a flag for live change and a function that turns
 * its value in a given Settings into text. Callers walk the whole list or look up one entry, then
 * call that entry's function on the Settings they hold. The list is constant and lives as long as
 * the program, so the returned span and pointers stay valid.
 */
#include "config/setting_keys.hpp"

namespace quorvane {

namespace {

std::string yes_no(bool value) { return value ? "yes" : "no"; }

// The lambdas capture nothing, which is what lets them convert to the plain function pointer in
// SettingKey and stand in a constexpr table.
#define QV_NUMBER(field) [](const Settings& s) { return std::to_string(s.field); }
#define QV_TEXT(field) [](const Settings& s) { return s.field; }
#define QV_TRUTH(field) [](const Settings& s) { return yes_no(s.field); }

constexpr SettingKey KEYS[] = {
    {"port", false, QV_NUMBER(port)},
    {"bind", false, QV_TEXT(bind)},
    {"region", true, QV_TEXT(region)},
    {"max_rooms", true, QV_NUMBER(max_rooms)},
    {"max_room_size", true, QV_NUMBER(max_room_size)},
    {"max_rooms_per_ip", true, QV_NUMBER(max_rooms_per_ip)},
    {"max_clients_per_ip", true, QV_NUMBER(max_clients_per_ip)},
    {"room_idle_timeout", true, QV_NUMBER(room_idle_timeout)},
    {"member_timeout", true, QV_NUMBER(member_timeout)},
    {"room_max_age_hours", true, QV_NUMBER(room_max_age_hours)},
    {"relay_kbps", true, QV_NUMBER(relay_kbps)},
    {"relay_burst_kb", true, QV_NUMBER(relay_burst_kb)},
    {"relay_packets_per_s", true, QV_NUMBER(relay_packets_per_s)},
    {"relay_max_packet", true, QV_NUMBER(relay_max_packet)},
    {"relay_total_kbps", true, QV_NUMBER(relay_total_kbps)},
    {"control_per_s", true, QV_NUMBER(control_per_s)},
    {"control_burst", true, QV_NUMBER(control_burst)},
    {"join_attempts_per_min", true, QV_NUMBER(join_attempts_per_min)},
    {"stats_file", false, QV_TEXT(stats_file)},
    {"log_ips", true, QV_TRUTH(log_ips)},
    {"verbose", true, QV_TRUTH(verbose)},
    {"simulate_latency_ms", false, QV_NUMBER(simulate_latency_ms)},
    {"reply_total_kbps", true, QV_NUMBER(reply_total_kbps)},
    {"reply_prefix_kbps", true, QV_NUMBER(reply_prefix_kbps)},
    {"metrics_listen", false, QV_TEXT(metrics_listen)},
    {"state_file", false, QV_TEXT(state_file)},
    {"io_threads", false, QV_NUMBER(io_threads)},
};

#undef QV_NUMBER
#undef QV_TEXT
#undef QV_TRUTH

}  // namespace

std::span<const SettingKey> setting_keys() { return KEYS; }

// Names are compared exactly, so "Port" does not find "port". A plain scan is enough for a list
// this short.
const SettingKey* find_setting_key(std::string_view name) {
    for (const SettingKey& key : KEYS) {
        if (key.name == name) return &key;
    }
    return nullptr;
}

}  // namespace quorvane
